#pragma once

#include <cstddef>
#include <string_view>

// Arrays and objects nested deeper than this make a text "not JSON" for the program. The JSON library
// parses without recursion, but copies, compares and writes values recursively, so a few hundred KB of
// brackets from a file or an answer would exhaust the stack. Real settings and answers nest 4 levels.
inline constexpr std::size_t JSON_NESTING_LIMIT = 1000;

// Whether `text` opens more than `limit` arrays and objects inside one another, counted on the brackets
// outside strings, before any value is built. Exact for valid JSON; for other text it never counts less
// than a parser reaches before its first error, so a text that passes cannot build a deeper value.
inline bool json_nesting_exceeds(std::string_view text, std::size_t limit = JSON_NESTING_LIMIT) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}
