#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "key_backend.h"

// A stand-in backend: the test plays the user's key events, and the backend logs what the facility asks
// of it. Its own key events come back through the hook at once, as a Windows hook shows injected input.
class FakeKeyBackend final : public KeyBackend {
public:
    // Key codes of the stand-in keyboard.
    enum Code : std::uint32_t { CtrlL = 1, CtrlR, SuperL, SuperR, H, ShiftL, A };

    std::string start_error;              // when set, start() fails with it
    std::function<void()> while_typing;   // runs inside type_characters(), as if the user acted meanwhile
    std::function<void(std::uint32_t code, bool down)> after_sending;  // runs after each send_key()

    static KeyEvent event(std::uint32_t code, bool down, KeyOrigin origin = KeyOrigin::User) {
        static constexpr KeyId ids[] = {KeyId::Other, KeyId::ControlLeft, KeyId::ControlRight, KeyId::SuperLeft,
                                        KeyId::SuperRight, KeyId::H, KeyId::Other, KeyId::Other};
        bool modifier = code != H && code != A;
        return {code, ids[code], down, modifier, origin};
    }

    std::expected<void, std::string> start(KeyEventSink& sink) override {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (!start_error.empty()) return std::unexpected(start_error);
        sink_ = &sink;
        return {};
    }
    std::expected<void, std::string> send_key(std::uint32_t code, bool down) override {
        log((down ? "down " : "up ") + std::to_string(code));
        sink_->on_key_event(event(code, down, KeyOrigin::Synthesized));
        if (after_sending) after_sending(code, down);
        return {};
    }
    std::expected<void, std::string> type_characters(std::u32string_view characters) override {
        std::string text = "type";
        for (char32_t c : characters) text += " " + std::to_string(static_cast<std::uint32_t>(c));
        log(text);
        if (while_typing) while_typing();
        return {};
    }

    // The user presses or releases a key.
    void user(std::uint32_t code, bool down, KeyOrigin origin = KeyOrigin::User) {
        sink_->on_key_event(event(code, down, origin));
    }

    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void log(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

    std::mutex mutex_;
    int starts_ = 0;
    std::vector<std::string> calls_;
    KeyEventSink* sink_ = nullptr;
};
