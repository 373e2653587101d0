/*
 * Checks the language table: exactly 87 rows in a fixed order, including three rows that break tag
 * order, tags and names that are unique and paired row by row, and lookup from tag to name that
 * matches only exact tags.
 */
#include "language_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

long position_of(std::string_view name) {
    const auto names = language_names();
    // An absent name gives names.size(), one past the last row.
    return std::find(names.begin(), names.end(), name) - names.begin();
}

TEST(LanguageCodes, HasItsRowsInTableOrder) {
    const auto names = language_names();
    ASSERT_EQ(names.size(), 87u);
    EXPECT_EQ(names.front(), "Arabic (Saudi Arabia)");
    EXPECT_EQ(names[17], "English (United States)");
    EXPECT_EQ(names.back(), "Chinese (Traditional, Taiwan)");
    EXPECT_EQ(language_tags()[17], "en-US");
    // The three places where the order is not alphabetical by tag.
    EXPECT_LT(position_of("English (India)"), position_of("English (Ireland)"));
    EXPECT_LT(position_of("English (South Africa)"), position_of("English (United States)"));
    EXPECT_LT(position_of("Spanish (Paraguay)"), position_of("Spanish (Peru)"));
    EXPECT_LT(position_of("Spanish (Paraguay)"), position_of("Spanish (Puerto Rico)"));
}

TEST(LanguageCodes, TagsAndNamesAreUniqueAndPaired) {
    const auto tags = language_tags();
    const auto names = language_names();
    EXPECT_EQ(std::set(tags.begin(), tags.end()).size(), 87u);
    EXPECT_EQ(std::set(names.begin(), names.end()).size(), 87u);
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"Filipino (Philippines)", "fil-PH"},
        {"Norwegian (Norway)", "no-NO"},
        {"Chinese (Simplified, China)", "zh-CN"},
    };
    for (const auto& [name, tag] : pairs) EXPECT_EQ(tags[position_of(name)], tag);
}

TEST(LanguageCodes, LookupIsExact) {
    EXPECT_EQ(language_name_for("en-US"), "English (United States)");
    EXPECT_EQ(language_name_for("zh-TW"), "Chinese (Traditional, Taiwan)");
    // Lookup is case-sensitive and rejects underscores, bare language codes, the empty string and
    // unknown tags.
    for (const char* tag : {"en-us", "EN-US", "en_US", "en", "", "xx-XX"}) {
        EXPECT_EQ(language_name_for(tag), std::nullopt) << tag;
    }
}

}  // namespace
