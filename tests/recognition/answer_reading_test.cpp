#include "answer_reading.h"

#include <gtest/gtest.h>

namespace {

std::string nested_list(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

const std::string HELLO = R"({"result":[{"alternative":[{"transcript":"hello"}],"final":true}]})";
const std::string TOO_DEEP_TEXT = "an answer line nests arrays and objects deeper than 1000 levels";

// A line nested deeper than the program reads is a line that is not JSON: it decides, with its own
// failure text, when it comes before the deciding line, and is never read after it.
TEST(AnswerReading, TooDeepALineIsReadAsNotJson) {
    const std::string deep_lines[] = {
        nested_list(300000),
        R"({"result":[],"extra":)" + nested_list(300000) + "}",
        R"({"result":[],"extra":)" + nested_list(1000) + "}",  // 1001 levels with the object
        R"({"result":[{"alternative":[{"transcript":"hi","extra":)" + nested_list(996) + "}]}]}",
    };
    for (const auto& line : deep_lines) {
        const auto before = read_answer(line + "\n" + HELLO + "\n");
        ASSERT_FALSE(before) << line.substr(0, 40);
        EXPECT_EQ(before.error().kind, RecognitionError::Kind::other);
        EXPECT_EQ(before.error().text, TOO_DEEP_TEXT);

        EXPECT_EQ(read_answer(HELLO + "\n" + line + "\n"), "hello") << line.substr(0, 40);
    }
}

TEST(AnswerReading, NestingUpToTheLimitIsAnOrdinaryLine) {
    EXPECT_EQ(read_answer(R"({"result":[],"extra":)" + nested_list(999) + "}\n" + HELLO), "hello");
    EXPECT_EQ(
        read_answer(R"({"result":[{"alternative":[{"transcript":"hi","extra":)" + nested_list(995) + "}]}]}"),
        "hi");
}

}  // namespace
