#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "key_backend.h"

// The platform-neutral rules of hotkeys: reading a hotkey text, the set of keys held, and when a key
// event runs a hotkey. Plain code, tested without any desktop.

// A hotkey is a list of slots; each slot is one key that may be either of a few keys (left or right Ctrl).
struct HotkeyPattern {
    std::vector<std::vector<KeyId>> slots;
};

// Reads a text such as "ctrl+windows+h": names joined by '+', case and surrounding blanks ignored.
// Names: ctrl/control, left ctrl, right ctrl, windows/win/super, left windows, right windows, h.
std::expected<HotkeyPattern, std::string> parse_hotkey(std::string_view text);

// The keys held down, by key code. A key-down adds its key (again, for auto-repeat); a key-up removes it.
// Two views differ while typing runs, since typing releases the user's keys and presses some again:
// - Desktop: what the desktop holds (the keys typing must release): our own events count, a release the
//   desktop did not pass on does not.
// - User: what the user's fingers hold (what hotkeys match): our own events change nothing, a release
//   the desktop did not pass on counts. A hotkey pressed while typing has released its modifiers still
//   runs.
class HeldKeys {
public:
    enum class View : std::uint8_t { Desktop, User };
    explicit HeldKeys(View view) : view_(view) {}

    void apply(const KeyEvent& event);
    bool contains(std::uint32_t code) const { return keys_.contains(code); }
    const std::map<std::uint32_t, KeyEvent>& keys() const { return keys_; }

private:
    View view_;
    std::map<std::uint32_t, KeyEvent> keys_;  // the latest key-down of each held key
};

// True when exactly the hotkey's keys are held: one key of each slot and no other key.
bool hotkey_matches(const HotkeyPattern& pattern, const HeldKeys& held);

// Whether `event`, already applied to `held`, runs the hotkey: only a user's key-down (auto-repeat
// included) after which exactly the hotkey's keys are held.
bool hotkey_fires(const HotkeyPattern& pattern, const KeyEvent& event, const HeldKeys& held);
