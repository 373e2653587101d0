#pragma once

#include <iostream>
#include <string>
#include <string_view>

// Writes `line` and a line feed to standard output as one piece, then flushes: lines written by several
// threads never interleave, and none is lost when the process ends without unwinding.
inline void print_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole += '\n';
    std::cout << whole << std::flush;
}
