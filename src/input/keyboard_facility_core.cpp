#include "keyboard_facility_core.h"

#include <algorithm>
#include <iostream>
#include <utility>

KeyboardFacilityCore::KeyboardFacilityCore(std::unique_ptr<KeyBackend> backend) : backend_(std::move(backend)) {}

KeyboardFacilityCore::~KeyboardFacilityCore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    if (hotkey_thread_.joinable()) hotkey_thread_.join();
    // The hook thread calls into this object: end it while the members it uses still exist.
    backend_.reset();
}

std::expected<void, std::string> KeyboardFacilityCore::ensure_started() {
    std::lock_guard lock(start_mutex_);
    if (started_) return {};
    if (auto started = backend_->start(*this); !started) return started;
    hotkey_thread_ = std::thread([this] { run_hotkey_thread(); });
    started_ = true;
    return {};
}

std::expected<void, std::string> KeyboardFacilityCore::add_hotkey(const std::string& hotkey,
                                                                  std::function<void()> callback) {
    auto pattern = parse_hotkey(hotkey);
    if (!pattern) return std::unexpected(pattern.error());
    if (auto started = ensure_started(); !started) return started;
    auto shared_callback = std::make_shared<const std::function<void()>>(std::move(callback));
    std::lock_guard lock(mutex_);
    for (auto& registration : registrations_) {
        if (registration.text == hotkey) {
            registration.callback = std::move(shared_callback);
            return {};
        }
    }
    registrations_.push_back({hotkey, std::move(*pattern), std::move(shared_callback)});
    return {};
}

std::expected<void, KeyboardFacility::RemoveError> KeyboardFacilityCore::remove_hotkey(const std::string& hotkey) {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(registrations_, hotkey, &Registration::text);
    if (found == registrations_.end()) {
        return std::unexpected(RemoveError{RemoveError::Kind::NoSuchHotkey,
                                           "no hotkey is registered under \"" + hotkey + "\""});
    }
    registrations_.erase(found);
    return {};
}

void KeyboardFacilityCore::unhook_all() {
    std::lock_guard lock(mutex_);
    registrations_.clear();
}

void KeyboardFacilityCore::on_key_event(const KeyEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (typing_ && event.origin != KeyOrigin::Synthesized) touched_.insert(event.code);
        hook_held_.apply(event);
        queue_.push_back(event);
    }
    queue_changed_.notify_one();
}

void KeyboardFacilityCore::run_hotkey_thread() {
    std::vector<std::shared_ptr<const std::function<void()>>> due;
    while (true) {
        KeyEvent event;
        {
            std::unique_lock lock(mutex_);
            queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            event = queue_.front();
            queue_.pop_front();
            held_.apply(event);
            due.clear();
            for (const auto& registration : registrations_) {
                if (hotkey_fires(registration.pattern, event, held_)) due.push_back(registration.callback);
            }
        }
        for (const auto& callback : due) run_callback(*callback);
    }
}

void KeyboardFacilityCore::run_callback(const std::function<void()>& callback) {
    // A failure must not end the hotkey thread: the hotkey keeps working after it.
    try {
        callback();
    } catch (const std::exception& error) {
        std::cout << (std::string("Error in hotkey callback: ") + error.what() + "\n") << std::flush;
    } catch (...) {
        std::cout << std::string("Error in hotkey callback: unknown exception\n") << std::flush;
    }
}

std::expected<void, std::string> KeyboardFacilityCore::write(std::string_view utf8_text) {
    auto characters = decode_utf8(utf8_text);
    if (!characters) return std::unexpected(characters.error());
    if (characters->empty()) return {};
    if (auto started = ensure_started(); !started) return started;

    std::lock_guard typing(typing_mutex_);
    std::vector<KeyEvent> released;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [code, event] : hook_held_.keys()) released.push_back(event);
        typing_ = true;
        touched_.clear();
    }

    std::expected<void, std::string> result;
    for (const auto& key : released) {
        result = backend_->send_key(key.code, false);
        if (!result) break;
    }
    if (result) result = backend_->type_characters(*characters);

    // A modifier that the user let go of (or pressed anew) while typing is already where the user wants
    // it; pressing it again would leave it stuck down. Asked key by key, up to the moment it is pressed: a
    // release that comes while the others are pressed again counts too.
    for (const auto& key : released) {
        if (!key.modifier) continue;
        {
            std::lock_guard lock(mutex_);
            if (touched_.contains(key.code)) continue;
        }
        if (auto pressed = backend_->send_key(key.code, true); !pressed && result) result = pressed;
    }
    {
        std::lock_guard lock(mutex_);
        typing_ = false;
        touched_.clear();
    }
    return result;
}

KeyboardFacility& platform_keyboard_facility() {
    // Never destroyed: its threads run until the process ends, and nothing at exit waits for them.
    static KeyboardFacilityCore* const facility = new KeyboardFacilityCore(make_platform_key_backend());
    return *facility;
}
