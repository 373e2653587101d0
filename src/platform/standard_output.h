#pragma once

#include <cstddef>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

// The text of the exception being handled, for use inside a catch block: its what(), or `otherwise` for
// one that is no std::exception. Valid while the exception is handled.
inline const char* current_exception_text(const char* otherwise = "unknown error") noexcept {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return otherwise;
    }
}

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
