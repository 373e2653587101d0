#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

// What a platform must provide to the keyboard facility, and nothing more. Every rule that is the same on
// every platform (hotkey texts, the held-key set, matching, the hotkey thread, catching callback failures,
// which keys typing releases and which it presses again) lives above this interface, in
// KeyboardFacilityCore. A backend only watches key events and synthesizes keys.

// The keys that hotkeys can name. Every other key is Other; it still counts as held.
enum class KeyId : std::uint8_t { ControlLeft, ControlRight, SuperLeft, SuperRight, H, Other };

enum class KeyOrigin : std::uint8_t {
    // A key event of the desktop: the user's, or another program's synthesized one.
    User,
    // One of our own send_key() events coming back through the hook. It changes what the desktop holds,
    // not what the user holds, and never runs a hotkey.
    Synthesized,
    // A user's key release that the desktop did not pass on because its key was already up (on X11: the
    // user lets go of a key that typing had released). The user no longer holds the key; the desktop's
    // state does not change. A backend may report such a release even when it also came as User.
    UserUnseen,
};

struct KeyEvent {
    // The platform's identity of the physical key (X11 keycode, Windows virtual-key code): unique per key.
    std::uint32_t code = 0;
    KeyId key = KeyId::Other;
    bool down = false;
    // Shift, Ctrl, Alt, Super, AltGr and the like: keys that typing presses again afterwards.
    bool modifier = false;
    KeyOrigin origin = KeyOrigin::User;
};

class KeyEventSink {
public:
    virtual ~KeyEventSink() = default;
    // Called on the backend's hook thread, once per key event, in the desktop's order. Must not block.
    virtual void on_key_event(const KeyEvent& event) = 0;
};

class KeyBackend {
public:
    virtual ~KeyBackend() = default;

    // Starts watching every key event of the desktop without swallowing any, on a hook thread of the
    // backend's own that never keeps the process alive. Auto-repeat arrives as repeated key-downs. Events
    // of the characters that type_characters() sends are not reported. Called once; fails with a clear
    // text naming the cause (no desktop session, a missing extension).
    virtual std::expected<void, std::string> start(KeyEventSink& sink) = 0;

    // Presses or releases the key `code` as a real key event. True when the hook will report it (as
    // Synthesized, after every event that the desktop took before it); false when the desktop drops it
    // because the key already is in that state.
    virtual std::expected<bool, std::string> send_key(std::uint32_t code, bool down) = 0;

    // Types each code point into the focused window as one key press and release, independent of the
    // keyboard layout and of any lock key: U+000A as the Enter key, U+0008 as the Backspace key, any
    // other as the character itself (outside the Basic Multilingual Plane too). Returns once the events
    // are sent. The caller has released every held key first, and calls it from one thread at a time.
    virtual std::expected<void, std::string> type_characters(std::u32string_view characters) = 0;
};

// The backend of the platform this program was built for (one .cpp per platform).
std::unique_ptr<KeyBackend> make_platform_key_backend();
