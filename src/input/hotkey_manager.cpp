#include "hotkey_manager.h"

#include <stdexcept>
#include <utility>

#include "standard_output.h"

HotkeyManager::HotkeyManager(SettingsRecord settings, std::function<void()> toggle_callback,
                             KeyboardFacility& facility)
    : settings_(std::move(settings)), toggle_callback_(std::move(toggle_callback)), facility_(facility) {
    if (auto registered = start_listening(); !registered) throw std::runtime_error(registered.error());
}

void HotkeyManager::update_settings(SettingsRecord new_settings) { settings_ = std::move(new_settings); }

std::expected<void, std::string> HotkeyManager::start_listening() {
    if (hotkey_registered_) return {};
    if (auto added = facility_.add_hotkey(HOTKEY, toggle_callback_); !added) return added;
    hotkey_registered_ = true;
    return {};
}

std::expected<void, std::string> HotkeyManager::stop_listening() {
    if (!hotkey_registered_) return {};
    hotkey_registered_ = false;
    auto removed = facility_.remove_hotkey(HOTKEY);
    if (removed) return {};
    if (removed.error().kind == KeyboardFacility::RemoveError::Kind::NoSuchHotkey) {
        print_line("Hotkey already removed");
        return {};
    }
    return std::unexpected(removed.error().text);
}
