/*
 * Decodes bytes in the Windows ANSI code page to UTF-16 with MultiByteToWideChar, then to UTF-8,
 * and any byte the code page does not define fails the whole text.
 */
#include <climits>

#include "system_text.h"
#include "win32_text.h"

std::expected<std::string, std::string> utf8_from_system_text(std::string_view bytes) {
    // An empty text is returned at once, because a size query over zero bytes would yield 0, which
    // is read below as failure.
    if (bytes.empty()) return std::string();
    const auto not_text = [] {
        return std::unexpected("it is not text in the system's code page " + std::to_string(GetACP()));
    };
    // MultiByteToWideChar takes an int length, so a longer text is refused.
    if (bytes.size() > INT_MAX) return not_text();
    const int length = static_cast<int>(bytes.size());
    // Without MB_ERR_INVALID_CHARS a byte the code page does not define would silently become a
    // replacement character.
    const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (size <= 0) return not_text();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), length, wide.data(), size) != size) {
        return not_text();
    }
    return utf8_from_wide(wide);
}
