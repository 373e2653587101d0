/*
 * Converts a device name's raw bytes to UTF-8 by trying the system code page, then plain UTF-8,
 * then one code point per byte.
 */
#include "device_name.h"

#include "system_text.h"
#include "utf8.h"

std::string device_name_as_utf8(std::string_view raw) {
    if (auto decoded = utf8_from_system_text(raw)) return std::move(*decoded);
    if (is_utf8(raw)) return std::string(raw);
    std::string text;
    for (const char c : raw) append_utf8(text, static_cast<unsigned char>(c));
    return text;
}
