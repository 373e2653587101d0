#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "key_backend.h"

// A stand-in backend: the test plays the user's key events, and the backend logs what the facility asks
// of it. Its own key events come back through the hook at once, as a Windows hook shows injected input,
// unless the test holds them back to play them itself.
class FakeKeyBackend final : public KeyBackend {
public:
    // Key codes of the stand-in keyboard.
    enum Code : std::uint32_t { CtrlL = 1, CtrlR, SuperL, SuperR, H, ShiftL, A };

    std::string start_error;             // when set, start() fails with it
    std::function<void()> while_typing;  // runs inside type_characters(), as if the user acted meanwhile
    std::function<void(std::uint32_t code, bool down)> before_sending;  // runs as each send_key() begins
    std::function<void(std::uint32_t code, bool down)> after_sending;   // runs after each send_key()
    bool hold_echoes = false;  // our own events wait in held_echoes() until the test plays them

    static KeyEvent event(std::uint32_t code, bool down, KeyOrigin origin = KeyOrigin::User) {
        static constexpr KeyId ids[] = {KeyId::Other,     KeyId::ControlLeft, KeyId::ControlRight,
                                        KeyId::SuperLeft, KeyId::SuperRight,  KeyId::H,
                                        KeyId::Other,     KeyId::Other};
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
    std::expected<bool, std::string> send_key(std::uint32_t code, bool down) override {
        if (before_sending) before_sending(code, down);
        KeyEvent echo = event(code, down, KeyOrigin::Synthesized);
        if (hold_echoes) {
            std::lock_guard lock(mutex_);
            held_echoes_.push_back(echo);
        }
        log((down ? "down " : "up ") + std::to_string(code));
        if (!hold_echoes) sink_->on_key_event(echo);
        if (after_sending) after_sending(code, down);
        return true;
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
    // Reports the held-back echoes of our own events, in order.
    void play_held_echoes() {
        std::vector<KeyEvent> echoes;
        {
            std::lock_guard lock(mutex_);
            echoes.swap(held_echoes_);
        }
        for (const auto& echo : echoes) sink_->on_key_event(echo);
    }

    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits, with a bound, until the facility has asked for `count` things.
    bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
    }

private:
    void log(std::string line) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int starts_ = 0;
    std::vector<std::string> calls_;
    std::vector<KeyEvent> held_echoes_;
    KeyEventSink* sink_ = nullptr;
};
