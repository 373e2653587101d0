#pragma once

#include <expected>
#include <functional>
#include <string>

#include "keyboard_facility.h"
#include "settings_record.h"

// Holds the registration of the program's one global hotkey, Ctrl+Windows+H.
class HotkeyManager {
public:
    static constexpr const char* HOTKEY = "ctrl+windows+h";

    // Registers the hotkey at once; throws std::runtime_error with the facility's text if that fails.
    HotkeyManager(SettingsRecord settings, std::function<void()> toggle_callback,
                  KeyboardFacility& facility = platform_keyboard_facility());

    void update_settings(SettingsRecord new_settings);
    std::expected<void, std::string> start_listening();
    // Removes the registration; "Hotkey already removed" on standard output when the facility no longer
    // holds it. Any other removal failure goes to the caller; the manager ends unregistered either way.
    std::expected<void, std::string> stop_listening();

    // Written only by the manager itself; others may read them.
    // The record given at construction or by update_settings; nothing in the manager reads it.
    SettingsRecord settings;
    // What the hotkey runs.
    std::function<void()> toggle_callback;
    // Whether this manager holds the registration.
    bool hotkey_registered = false;

private:
    KeyboardFacility& facility_;
};
