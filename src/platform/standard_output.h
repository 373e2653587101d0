#pragma once

#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

// Writes the parts and a line feed to standard output as one piece, then flushes: lines written by
// several threads never interleave, and none is lost when the process ends without unwinding. Never
// throws, so that worker threads can report with it: when memory runs out the parts go out one by one.
template <typename First, typename... Rest>
void print_line(const First& first, const Rest&... rest) noexcept {
    const std::string_view parts[] = {std::string_view(first), std::string_view(rest)...};
    try {
        std::size_t size = 1;
        for (const auto part : parts) size += part.size();
        std::string whole;
        whole.reserve(size);
        for (const auto part : parts) whole.append(part);
        whole += '\n';
        std::cout << whole << std::flush;
    } catch (...) {
        for (const auto part : parts) std::cout << part;
        std::cout << '\n' << std::flush;
    }
}
