/*
 * Checks the UTF-8 reader and writer. read_utf8 reports the first fault's offset and reason.
 * is_utf8, utf8_code_points and split_utf8 must all refuse those same texts, and the last two give
 * one message that names the offset. describe_utf8_fault adds the failing byte in hex, and
 * append_utf8's output must decode back to the code points written.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace {

// A malformed text, the byte offset at which its fault starts, and the reason read_utf8 is
// expected to give.
struct Invalid {
    std::string text;
    std::size_t offset;
    const char* why;
};

// Every way a text can stop being UTF-8, and where the reader says it stops.
const Invalid INVALID[] = {
    {"\xFF", 0, "invalid start byte"},
    {"ab\x80", 2, "invalid start byte"},
    {"a\xC3", 1, "unexpected end of data"},
    {"\xE2\x9C", 0, "unexpected end of data"},
    {"x\xC3(", 1, "invalid continuation byte"},
    {"\xC0\xAF", 0, "not a valid character"},            // overlong "/"
    {"\xE0\x80\xAF", 0, "not a valid character"},        // overlong "/"
    {"\xED\xA0\x80", 0, "not a valid character"},        // a surrogate
    {"ok\xF4\x90\x80\x80", 2, "not a valid character"},  // past U+10FFFF
    {"\xF8\x88\x80\x80\x80", 0, "invalid start byte"},
};

TEST(Utf8, DecodesEveryLength) {
    auto decoded = utf8_code_points("h\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\n\b");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, (std::u32string{U'h', U'é', U'✓', U'😀', U'\n', U'\b'}));
    // Empty input decodes to an empty string, not to an error.
    EXPECT_EQ(utf8_code_points(""), std::u32string());
}

TEST(Utf8, RefusesEveryFaultAndSaysWhere) {
    for (const auto& c : INVALID) {
        const auto fault = read_utf8(c.text);
        ASSERT_TRUE(fault) << c.text;
        // The offset is that of the sequence's lead byte: "x\xC3(" reports 1, where \xC3 starts,
        // even though the '(' at offset 2 is the byte that fails.
        EXPECT_EQ(fault->offset, c.offset) << c.text;
        EXPECT_STREQ(fault->why, c.why) << c.text;
        EXPECT_FALSE(is_utf8(c.text));

        // Both decoders share this message, which names only the offset; the reason comes only
        // from read_utf8.
        const std::string expected = "text is not valid UTF-8 at byte " + std::to_string(c.offset);
        const auto decoded = utf8_code_points(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), expected);
        const auto split = split_utf8(c.text);
        ASSERT_FALSE(split) << c.text;
        EXPECT_EQ(split.error(), expected);
    }
}

TEST(Utf8, DescribesAFaultByItsByteAndOffset) {
    // After "{}", the 0xFF sits at offset 2.
    EXPECT_EQ(describe_utf8_fault(*read_utf8("{}\xFF")), "byte 0xFF at offset 2: invalid start byte");
    EXPECT_EQ(describe_utf8_fault(*read_utf8("caf\xC3\"")),
              "byte 0xC3 at offset 3: invalid continuation byte");
}

TEST(Utf8, SplitsIntoCodePointsWholeBytesEach) {
    const auto split = split_utf8("h\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80 ");
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split, (std::vector<std::string>{"h", "\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80", " "}));
    EXPECT_EQ(split_utf8(""), std::vector<std::string>());
}

// The writer's form at each length's edges reads back as the same code point.
TEST(Utf8, WrittenCodePointsReadBack) {
    // The code points sit on each side of every length boundary and on each side of the surrogate
    // gap from 0xD800 to 0xDFFF, which is skipped.
    const std::u32string codes = {0x0,    0x7F,   0x80,   0xE9,   0x7FF,   0x800,
                                  0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    std::string text;
    for (const char32_t code : codes) append_utf8(text, code);
    // Up to 0x7F takes one byte, up to 0x7FF two, up to 0xFFFF three, and anything above four, so
    // these twelve code points take 31 bytes.
    EXPECT_EQ(text.size(), 1u + 1 + 2 + 2 + 2 + 3 + 3 + 3 + 3 + 3 + 4 + 4);
    EXPECT_EQ(utf8_code_points(text), codes);
}

}  // namespace
