#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

// The process-wide global-hotkey and typing facility. Observes every key event of the desktop without
// swallowing any, runs hotkey callbacks one at a time on a hotkey thread of its own, and types text
// into the focused window.
class KeyboardFacility {
public:
    struct RemoveError {
        enum class Kind { NoSuchHotkey, Other };
        Kind kind = Kind::Other;
        std::string text;
    };

    virtual ~KeyboardFacility() = default;

    // Registers `callback` under a hotkey text such as "ctrl+windows+h". The first registration starts
    // the facility's threads (they never keep the process alive). Fails with a clear text when the
    // desktop offers no way to observe keys (no X11 session, for instance).
    virtual std::expected<void, std::string> add_hotkey(const std::string& hotkey,
                                                        std::function<void()> callback) = 0;
    // Drops the registration made under exactly this text; NoSuchHotkey when there is none. Once it
    // returns, the hotkey's callback neither runs nor will run (a call of it still running is waited for,
    // unless this is called from within a callback).
    virtual std::expected<void, RemoveError> remove_hotkey(const std::string& hotkey) = 0;
    // Drops every hotkey and key hook, with the same promise; the facility's threads stay and it keeps
    // running.
    virtual void unhook_all() = 0;
    // Types UTF-8 text into the focused window (see the typing rules in the backends).
    virtual std::expected<void, std::string> write(std::string_view utf8_text) = 0;
};

// The platform's facility, created on first use, living until the process ends.
KeyboardFacility& platform_keyboard_facility();
