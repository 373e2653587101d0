/*
 * Accepts the bytes only when they are strict UTF-8, returning them unchanged.
 */
#include "system_text.h"
#include "utf8.h"

std::expected<std::string, std::string> utf8_from_system_text(std::string_view bytes) {
    if (!is_utf8(bytes)) return std::unexpected(std::string("it is not UTF-8 text"));
    return std::string(bytes);
}
