#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one strict UTF-8 reader of the program: every text that comes from outside (the settings file, the
// service's answer, device names, the text to type) is checked, decoded or split here.

// Where a text stops being UTF-8.
struct Utf8Fault {
    std::size_t offset = 0;        // of the first byte of the sequence at fault
    unsigned char first_byte = 0;  // that byte
    const char* why = "";          // "invalid start byte", "unexpected end of data", ...
};

// Reads `text` as strict UTF-8: overlong forms, surrogates and code points past U+10FFFF are faults, as
// every decoder that receives our text would count them. For each code point, calls `on_code_point` with
// the code point and its bytes, up to the fault if there is one.
template <typename OnCodePoint>
std::optional<Utf8Fault> read_utf8_each(std::string_view text, OnCodePoint&& on_code_point) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = lead;
        if (lead < 0x80) {
            // one byte: nothing more to read
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return Utf8Fault{i, lead, "invalid start byte"};
        }
        if (extra > 0 && i + extra >= text.size()) return Utf8Fault{i, lead, "unexpected end of data"};
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return Utf8Fault{i, lead, "invalid continuation byte"};
            code = (code << 6) | (next & 0x3F);
        }
        constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return Utf8Fault{i, lead, "not a valid character"};
        }
        on_code_point(code, text.substr(i, extra + 1));
        i += extra + 1;
    }
    return std::nullopt;
}

// As read_utf8_each; appends the code points to `decoded` when given one (up to the fault, if any).
inline std::optional<Utf8Fault> read_utf8(std::string_view text, std::u32string* decoded = nullptr) {
    return read_utf8_each(text, [decoded](char32_t code, std::string_view) {
        if (decoded != nullptr) decoded->push_back(code);
    });
}

inline bool is_utf8(std::string_view text) {
    return !read_utf8(text).has_value();
}

// "byte 0xFF at offset 14: invalid start byte"
inline std::string describe_utf8_fault(const Utf8Fault& fault) {
    char description[96];
    std::snprintf(description, sizeof description, "byte 0x%02X at offset %zu: %s", fault.first_byte,
                  fault.offset, fault.why);
    return description;
}

// The failure text of utf8_code_points and split_utf8.
inline std::string not_utf8_text(const Utf8Fault& fault) {
    return "text is not valid UTF-8 at byte " + std::to_string(fault.offset);
}

// The text's code points, or "text is not valid UTF-8 at byte N".
inline std::expected<std::u32string, std::string> utf8_code_points(std::string_view text) {
    std::u32string decoded;
    decoded.reserve(text.size());
    if (auto fault = read_utf8(text, &decoded)) return std::unexpected(not_utf8_text(*fault));
    return decoded;
}

// The text cut into its code points, each as its own UTF-8 string, or the failure of utf8_code_points.
inline std::expected<std::vector<std::string>, std::string> split_utf8(std::string_view text) {
    std::vector<std::string> characters;
    auto fault = read_utf8_each(
        text, [&characters](char32_t, std::string_view bytes) { characters.emplace_back(bytes); });
    if (fault) return std::unexpected(not_utf8_text(*fault));
    return characters;
}

// Appends the UTF-8 form of `code`, a code point that is not a surrogate, at most U+10FFFF.
inline void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}
