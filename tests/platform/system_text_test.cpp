/*
 * utf8_from_system_text must return valid UTF-8, the empty text included, unchanged, and must
 * refuse a stray 0xE9, overlong, surrogate or 0xFF bytes with one fixed message.
 */
#include "system_text.h"

#include <gtest/gtest.h>

namespace {

// On Linux the system's text is UTF-8, read strictly.
TEST(SystemText, Utf8PassesUnchanged) {
    for (const std::string text : {"", "{\"language\": \"en-US\"}", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
        EXPECT_EQ(utf8_from_system_text(text), text);
    }
}

TEST(SystemText, OtherBytesAreNotText) {
    // The last text is built with an explicit length so that its embedded NUL stays in.
    const std::string texts[] = {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", std::string("a\0\xFF", 3)};
    for (const auto& text : texts) {
        const auto decoded = utf8_from_system_text(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), "it is not UTF-8 text");
    }
}

}  // namespace
