#include "keyboard_facility_core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "standard_output.h"
#include "utf8.h"

namespace {

// The longest typing waits for the hook to report one of its own key events.
constexpr auto kEchoWait = std::chrono::seconds(1);

}  // namespace

KeyboardFacilityCore::KeyboardFacilityCore(std::unique_ptr<KeyBackend> backend)
    : backend_(std::move(backend)) {}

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
            registration.since = reported_;
            return {};
        }
    }
    registrations_.push_back({hotkey, std::move(*pattern), std::move(shared_callback), reported_});
    return {};
}

std::expected<void, KeyboardFacility::RemoveError> KeyboardFacilityCore::remove_hotkey(
    const std::string& hotkey) {
    std::unique_lock lock(mutex_);
    auto found = std::ranges::find(registrations_, hotkey, &Registration::text);
    if (found == registrations_.end()) {
        return std::unexpected(
            RemoveError{RemoveError::Kind::NoSuchHotkey, "no hotkey is registered under \"" + hotkey + "\""});
    }
    auto callback = std::move(found->callback);
    registrations_.erase(found);
    wait_for_callbacks(lock, [&] { return running_ != callback.get(); });
    return {};
}

void KeyboardFacilityCore::unhook_all() {
    std::unique_lock lock(mutex_);
    registrations_.clear();
    wait_for_callbacks(lock, [&] { return running_ == nullptr; });
}

template <typename Done>
void KeyboardFacilityCore::wait_for_callbacks(std::unique_lock<std::mutex>& lock, Done done) {
    // A callback that removes its own hotkey must not wait for itself; it ends as soon as it returns.
    if (std::this_thread::get_id() == hotkey_thread_id_) return;
    callback_done_.wait(lock, done);
}

void KeyboardFacilityCore::on_key_event(const KeyEvent& event) {
    // On the backend's hook thread, which nothing may end: an event that cannot be recorded (memory has
    // run out) is reported and dropped.
    try {
        std::lock_guard lock(mutex_);
        if (event.origin == KeyOrigin::Synthesized) {
            ++echoes_[{event.code, event.down}];
            echo_reported_.notify_all();
        } else if (typing_) {
            touched_[event.code] = event.down;
        }
        hook_held_.apply(event);
        queue_.push_back({event, reported_ + 1});
        ++reported_;
    } catch (...) {
        print_line("Error in keyboard hook: ", current_exception_text());
        return;
    }
    queue_changed_.notify_one();
}

void KeyboardFacilityCore::run_hotkey_thread() {
    std::vector<std::shared_ptr<const std::function<void()>>> due;
    std::unique_lock lock(mutex_);
    hotkey_thread_id_ = std::this_thread::get_id();
    while (true) {
        queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        // Nothing may end the thread, or the hotkey would stop working: a failure outside the callbacks
        // (memory has run out) drops the one event.
        try {
            const QueuedEvent queued = queue_.front();
            queue_.pop_front();
            held_.apply(queued.event);
            due.clear();
            for (const auto& registration : registrations_) {
                if (queued.number > registration.since &&
                    hotkey_fires(registration.pattern, queued.event, held_)) {
                    due.push_back(registration.callback);
                }
            }
            for (const auto& callback : due) {
                // Removed while an earlier callback of this event ran: its owner may be gone already.
                if (std::ranges::find(registrations_, callback, &Registration::callback) ==
                    registrations_.end()) {
                    continue;
                }
                running_ = callback.get();
                lock.unlock();
                run_callback(*callback);
                lock.lock();
                running_ = nullptr;
                callback_done_.notify_all();
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            print_line("Error in hotkey thread: ", current_exception_text());
        }
    }
}

void KeyboardFacilityCore::run_callback(const std::function<void()>& callback) {
    // A failure must not end the hotkey thread: the hotkey keeps working after it.
    try {
        callback();
    } catch (...) {
        print_line("Error in hotkey callback: ", current_exception_text("unknown exception"));
    }
}

std::expected<void, std::string> KeyboardFacilityCore::write(std::string_view utf8_text) {
    auto characters = utf8_code_points(utf8_text);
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
        if (auto sent = backend_->send_key(key.code, false); !sent) {
            result = std::unexpected(sent.error());
            break;
        }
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
        if (auto pressed = press_again(key.code); !pressed && result) result = pressed;
    }
    {
        std::lock_guard lock(mutex_);
        typing_ = false;
        touched_.clear();
    }
    return result;
}

std::expected<void, std::string> KeyboardFacilityCore::press_again(std::uint32_t code) {
    if (auto pressed = send_and_follow(code, true); !pressed) return pressed;
    // Every event the desktop took before our press has been reported now. A release of the user's among
    // them found the key up (typing had released it), so the desktop dropped it and our press would hold
    // the key down until the user pressed it again: let it go once more.
    {
        std::lock_guard lock(mutex_);
        auto last = touched_.find(code);
        if (last == touched_.end() || last->second) return {};
    }
    return send_and_follow(code, false);
}

std::expected<void, std::string> KeyboardFacilityCore::send_and_follow(std::uint32_t code, bool down) {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = echoes_[{code, down}];
    }
    auto sent = backend_->send_key(code, down);
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) return {};
    // Bounded, so that a hook that has stopped reporting delays typing without stopping it. The hook's
    // latency is far below this even under load.
    std::unique_lock lock(mutex_);
    echo_reported_.wait_for(lock, kEchoWait, [&] { return echoes_[{code, down}] > before; });
    return {};
}

KeyboardFacility& platform_keyboard_facility() {
    // Never destroyed: its threads run until the process ends, and nothing at exit waits for them.
    static KeyboardFacilityCore* const facility = new KeyboardFacilityCore(make_platform_key_backend());
    return *facility;
}
