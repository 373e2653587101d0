#include "hotkey_rules.h"

#include <algorithm>
#include <cctype>

namespace {

std::string trimmed_lower(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    std::string name(text.substr(begin, end - begin + 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::vector<KeyId> keys_named(const std::string& name) {
    if (name == "ctrl" || name == "control") return {KeyId::ControlLeft, KeyId::ControlRight};
    if (name == "left ctrl" || name == "left control") return {KeyId::ControlLeft};
    if (name == "right ctrl" || name == "right control") return {KeyId::ControlRight};
    if (name == "windows" || name == "win" || name == "super") return {KeyId::SuperLeft, KeyId::SuperRight};
    if (name == "left windows" || name == "left super") return {KeyId::SuperLeft};
    if (name == "right windows" || name == "right super") return {KeyId::SuperRight};
    if (name == "h") return {KeyId::H};
    return {};
}

}  // namespace

std::expected<HotkeyPattern, std::string> parse_hotkey(std::string_view text) {
    HotkeyPattern pattern;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        std::string name =
            trimmed_lower(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (name.empty())
            return std::unexpected("hotkey \"" + std::string(text) + "\" has an empty key name");
        std::vector<KeyId> keys = keys_named(name);
        if (keys.empty()) {
            return std::unexpected("hotkey \"" + std::string(text) + "\" names the key \"" + name +
                                   "\", which cannot be watched (known: ctrl, windows, h)");
        }
        for (const auto& slot : pattern.slots) {
            if (std::ranges::find_first_of(slot, keys) != slot.end()) {
                return std::unexpected("hotkey \"" + std::string(text) + "\" names the key \"" + name +
                                       "\" twice");
            }
        }
        pattern.slots.push_back(std::move(keys));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return pattern;
}

void HeldKeys::apply(const KeyEvent& event) {
    KeyOrigin ignored = view_ == View::Desktop ? KeyOrigin::UserUnseen : KeyOrigin::Synthesized;
    if (event.origin == ignored) return;
    if (event.down) {
        keys_[event.code] = event;
    } else {
        keys_.erase(event.code);
    }
}

bool hotkey_matches(const HotkeyPattern& pattern, const HeldKeys& held) {
    if (held.keys().size() != pattern.slots.size()) return false;
    std::vector<int> filled(pattern.slots.size(), 0);
    for (const auto& [code, event] : held.keys()) {
        auto slot = std::ranges::find_if(pattern.slots, [&](const auto& keys) {
            return std::ranges::find(keys, event.key) != keys.end();
        });
        if (slot == pattern.slots.end()) return false;
        if (++filled[static_cast<std::size_t>(slot - pattern.slots.begin())] > 1) return false;
    }
    return true;  // as many held keys as slots, each in a different slot: every slot is filled once
}

bool hotkey_fires(const HotkeyPattern& pattern, const KeyEvent& event, const HeldKeys& held) {
    return event.down && event.origin == KeyOrigin::User && hotkey_matches(pattern, held);
}
