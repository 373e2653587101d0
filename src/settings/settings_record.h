#pragma once

#include <memory>
#include <nlohmann/json.hpp>

// The settings record: whatever JSON value the settings file held (normally an object with
// "language" and "input_device_index", members kept in order). Records are shared and never changed
// in place: a new choice is a new record, so a reader on another thread always sees one whole record.
using SettingsRecord = std::shared_ptr<const nlohmann::ordered_json>;

inline SettingsRecord make_settings_record(nlohmann::ordered_json value) {
    return std::make_shared<const nlohmann::ordered_json>(std::move(value));
}
