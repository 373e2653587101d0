#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where a text stops being UTF-8.
struct Utf8Fault {
    std::size_t offset = 0;  // of the first byte of the sequence at fault
    unsigned char first_byte = 0;  // that byte
    const char* why = "";    // "invalid start byte", "unexpected end of data", ...
};

// Reads `text` as strict UTF-8: overlong forms, surrogates and code points past U+10FFFF are faults, as
// every decoder that receives our text would count them. Appends the code points to `decoded` when given
// one (up to the fault, if any).
inline std::optional<Utf8Fault> read_utf8(std::string_view text, std::u32string* decoded = nullptr) {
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
        if (decoded != nullptr) decoded->push_back(code);
        i += extra + 1;
    }
    return std::nullopt;
}
