/*
 * Checks json_nesting_exceeds against the JSON library. library_depth parses a valid document with
 * a SAX handler that tracks the deepest open array or object, and the function under test must say
 * the document does not exceed that depth but does exceed one less. Other cases fix the default
 * limit at 1000 levels and show that stray closing brackets do not lower the count.
 */
#include "json_nesting.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// nested(2, "x") gives "[[x]]".
std::string nested(std::size_t levels, const std::string& inside = "") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

// The deepest nesting of a valid document, as the JSON library's own parser counts it.
std::size_t library_depth(const std::string& text) {
    // Every value callback returns true so that parsing goes on; only arrays and objects change
    // the depth.
    struct Counter : nlohmann::json_sax<nlohmann::json> {
        std::size_t depth = 0;
        std::size_t deepest = 0;
        bool open() {
            // deepest takes the depth after the increment, so "[[]]" gives 2 and a bare "0" gives
            // 0.
            deepest = std::max(deepest, ++depth);
            return true;
        }
        bool close() {
            --depth;
            return true;
        }
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return open(); }
        bool key(string_t&) override { return true; }
        bool end_object() override { return close(); }
        bool start_array(std::size_t) override { return open(); }
        bool end_array() override { return close(); }
        // Returning false stops the parse, so sax_parse returns false and the EXPECT below fails
        // for any document that is not valid.
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
            return false;
        }
    } counter;
    EXPECT_TRUE(nlohmann::json::sax_parse(text, &counter)) << text;
    return counter.deepest;
}

// Brackets inside strings, escaped quotes, siblings and members: the count agrees with the library's at
// the limit and one below it.
TEST(JsonNesting, AgreesWithTheLibraryOnValidDocuments) {
    const std::string documents[] = {
        "0",
        "\"[[[{{{\"",
        "[]",
        "[[],[],{}]",
        R"({"a": {"b": [1, {"c": "]]]"}]}, "d": [[[]]]})",
        R"(["\"[[", "\\", "\\\"{", [["}"]]])",
        R"({"language": "en-US", "input_device_index": 0})",
        nested(1000, R"({"x": "[[["})"),
    };
    for (const auto& text : documents) {
        const std::size_t depth = library_depth(text);
        EXPECT_FALSE(json_nesting_exceeds(text, depth)) << text;
        // A depth of 0 has no smaller limit to test, so the check below is skipped for "0" and for
        // the lone string.
        if (depth > 0) {
            EXPECT_TRUE(json_nesting_exceeds(text, depth - 1)) << text;
        }
    }
}

TEST(JsonNesting, TheLimitIsAThousandLevels) {
    EXPECT_FALSE(json_nesting_exceeds(nested(1000)));
    EXPECT_TRUE(json_nesting_exceeds(nested(1001)));
    // Text that never closes must still exceed: 300000 openings and no closings.
    EXPECT_TRUE(json_nesting_exceeds(std::string(300000, '[')));
}

// Text that is not JSON: closing brackets first cannot hide the opening ones that follow.
TEST(JsonNesting, ExtraClosingBracketsHideNothing) {
    // The five leading closers count for nothing, so "[[[" reaches 3, which is over the limit of
    // 2, while "[[" reaches exactly 2, which is not.
    EXPECT_TRUE(json_nesting_exceeds("]]]}}[[[", 2));
    EXPECT_FALSE(json_nesting_exceeds("]]]}}[[", 2));
}

}  // namespace
