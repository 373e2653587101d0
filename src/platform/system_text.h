#pragma once

#include <expected>
#include <string>
#include <string_view>

// Text in the system's default code page: the ANSI code page on Windows; on Linux the locale's encoding,
// which is UTF-8 on every current desktop, so it is read as strict UTF-8 there. One file per platform.

// `bytes` decoded in the system's default code page, as UTF-8. On failure a text that completes
// "... cannot be read: ", such as "it is not UTF-8 text".
std::expected<std::string, std::string> utf8_from_system_text(std::string_view bytes);
