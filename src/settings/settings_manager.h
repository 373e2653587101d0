#pragma once

#include <expected>
#include <string>

#include "settings_record.h"

// Reads and writes the settings file. The name is resolved against the current working directory at
// every open.
class SettingsManager {
public:
    explicit SettingsManager(std::string settings_file);

    // The record in the file; a new defaults record when the file is absent or not valid JSON (a leading
    // byte-order mark included). Any other failure to read it is an error with a clear text.
    std::expected<SettingsRecord, std::string> load_settings() const;

    // Replaces the file with the record, on one line, ASCII only. The file is replaced atomically: a
    // failed save leaves the previous content whole.
    std::expected<void, std::string> save_settings(const SettingsRecord& settings) const;

    const std::string& settings_file() const { return settings_file_; }

    static SettingsRecord defaults();

    // The file's form: one line, ", " and ": " separators, members in the record's order, non-ASCII
    // characters as lower-case \uXXXX escapes. Fails only on a string that is not valid UTF-8.
    static std::expected<std::string, std::string> serialize(const nlohmann::ordered_json& value);

private:
    std::string settings_file_;
};
