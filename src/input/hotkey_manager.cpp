#include "hotkey_manager.h"

#include <stdexcept>
#include <utility>

#include "standard_output.h"

HotkeyManager::HotkeyManager(SettingsRecord record, std::function<void()> callback,
                             KeyboardFacility& facility)
    : settings(std::move(record)), toggle_callback(std::move(callback)), facility_(facility) {
    if (auto registered = start_listening(); !registered) throw std::runtime_error(registered.error());
}

void HotkeyManager::update_settings(SettingsRecord new_settings) {
    settings = std::move(new_settings);
}

std::expected<void, std::string> HotkeyManager::start_listening() {
    if (hotkey_registered) return {};
    if (auto added = facility_.add_hotkey(HOTKEY, toggle_callback); !added) return added;
    hotkey_registered = true;
    return {};
}

std::expected<void, std::string> HotkeyManager::stop_listening() {
    if (!hotkey_registered) return {};
    hotkey_registered = false;
    auto removed = facility_.remove_hotkey(HOTKEY);
    if (removed) return {};
    if (removed.error().kind == KeyboardFacility::RemoveError::Kind::NoSuchHotkey) {
        print_line("Hotkey already removed");
        return {};
    }
    return std::unexpected(removed.error().text);
}
