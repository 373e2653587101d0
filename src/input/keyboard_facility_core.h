#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hotkey_rules.h"
#include "key_backend.h"
#include "keyboard_facility.h"

// The keyboard facility on any platform: hotkey bookkeeping, the hotkey thread and the typing rules,
// over a KeyBackend that watches and synthesizes keys.
//
// Threads: the backend's hook thread reports key events (on_key_event); they queue up in order and the
// hotkey thread, started with the hook by the first registration or typing, takes them one at a time,
// updates its own set of the keys the user holds and runs the matching callbacks, so a callback that runs
// long holds back the later events, which are then matched against the keys held at the moment they are
// taken. Typing's own releases and presses do not change that set: a hotkey pressed while a text is
// being typed still runs.
//
// Typing releases every key that the hook reports held, types, and then presses again the released
// modifiers that the user has not touched meanwhile (a modifier let go of during typing stays up). Each
// pressing again is followed up to the moment the hook reports it, so that a release of the user's that
// the desktop took just before it is seen, and the key let go of again.
class KeyboardFacilityCore final : public KeyboardFacility, private KeyEventSink {
public:
    explicit KeyboardFacilityCore(std::unique_ptr<KeyBackend> backend);
    // Stops the hotkey thread, after the callback it is running (if any); the backend stops its hook. The
    // platform's facility is never destroyed, so its threads simply end with the process.
    ~KeyboardFacilityCore() override;
    KeyboardFacilityCore(const KeyboardFacilityCore&) = delete;
    KeyboardFacilityCore& operator=(const KeyboardFacilityCore&) = delete;

    // Registering again under the same text replaces that registration's callback. A callback runs only
    // for key events reported after it was registered.
    std::expected<void, std::string> add_hotkey(const std::string& hotkey,
                                                std::function<void()> callback) override;
    // Once these return, no callback of a removed hotkey runs or will run: they wait for one that is
    // running, unless called from the hotkey thread itself (from within a callback).
    std::expected<void, RemoveError> remove_hotkey(const std::string& hotkey) override;
    void unhook_all() override;
    // Invalid UTF-8 is refused before anything is typed. Calls from several threads type one after another.
    std::expected<void, std::string> write(std::string_view utf8_text) override;

private:
    struct Registration {
        std::string text;
        HotkeyPattern pattern;
        std::shared_ptr<const std::function<void()>> callback;
        // How many events had been reported when the callback was registered: it runs only for later
        // ones, not for a press still waiting in the queue from before.
        std::uint64_t since = 0;
    };
    struct QueuedEvent {
        KeyEvent event;
        std::uint64_t number = 0;  // counted from 1 in the order the hook reported them
    };

    std::expected<void, std::string> ensure_started();
    void on_key_event(const KeyEvent& event) override;
    void run_hotkey_thread();
    static void run_callback(const std::function<void()>& callback);
    // Waits (lock held on mutex_) until `done` holds, except on the hotkey thread, which would wait for
    // itself.
    template <typename Done>
    void wait_for_callbacks(std::unique_lock<std::mutex>& lock, Done done);
    std::expected<void, std::string> press_again(std::uint32_t code);
    std::expected<void, std::string> send_and_follow(std::uint32_t code, bool down);

    std::unique_ptr<KeyBackend> backend_;  // replaced only by the destructor

    std::mutex start_mutex_;
    bool started_ = false;  // guarded by start_mutex_
    std::thread hotkey_thread_;

    std::mutex mutex_;  // guards everything below it up to typing_mutex_
    std::condition_variable queue_changed_;
    std::vector<Registration> registrations_;  // written by the API callers, read by the hotkey thread
    std::deque<QueuedEvent> queue_;            // hook thread in, hotkey thread out
    std::uint64_t reported_ = 0;               // events reported by the hook so far
    bool stopping_ = false;
    std::thread::id hotkey_thread_id_;  // written by the hotkey thread as it starts
    // The callback the hotkey thread runs now (null: none); waited for by the removals.
    const std::function<void()>* running_ = nullptr;
    std::condition_variable callback_done_;
    HeldKeys hook_held_{HeldKeys::View::Desktop};  // as the hook last saw them; written by the hook thread
    bool typing_ = false;  // a write() runs, from its release to its last pressing again
    // Keys the user pressed or released while typing_, with the direction of the last event (true: down).
    std::map<std::uint32_t, bool> touched_;
    // How many of our own events the hook has reported, per key and direction; written by the hook thread.
    std::map<std::pair<std::uint32_t, bool>, std::uint64_t> echoes_;
    std::condition_variable echo_reported_;

    std::mutex typing_mutex_;  // one write() at a time

    // For the hotkey thread only.
    HeldKeys held_{HeldKeys::View::User};
};
