/*
 * Builds parallel tag and name lists in table order, so index i of each refers to the same row,
 * and finds a name by tag.
 */
#include "language_codes.h"

std::vector<std::string_view> language_tags() {
    std::vector<std::string_view> tags;
    tags.reserve(LANGUAGE_CODES.size());
    for (const auto& row : LANGUAGE_CODES) tags.push_back(row.tag);
    return tags;
}

std::vector<std::string_view> language_names() {
    std::vector<std::string_view> names;
    names.reserve(LANGUAGE_CODES.size());
    for (const auto& row : LANGUAGE_CODES) names.push_back(row.name);
    return names;
}

std::optional<std::string_view> language_name_for(std::string_view tag) {
    for (const auto& row : LANGUAGE_CODES) {
        // Linear scan where the first matching row wins; a differently cased tag finds nothing.
        if (row.tag == tag) return row.name;
    }
    return std::nullopt;
}
