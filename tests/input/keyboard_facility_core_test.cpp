/*
 * Tests KeyboardFacilityCore against FakeKeyBackend. The backend records what the core sends as
 * strings such as "up 1" or "type ...", and it lets the test play user key events, hook echoes and
 * events during typing. Hotkey callbacks run on a separate hotkey thread in the order their
 * presses were taken. Tests therefore use a later hotkey press as a barrier (settle), and
 * BlockingCallback parks that thread while presses queue or registrations change. The cases cover
 * registration and hook start-up, removal and its wait for a running callback, exceptions in
 * callbacks, and which keys typing releases and presses again.
 */
#include "keyboard_facility_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "call_counter.h"
#include "fake_key_backend.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Code = FakeKeyBackend::Code;

constexpr const char* kHotkey = "ctrl+windows+h";

class KeyboardFacilityCoreTest : public ::testing::Test {
protected:
    // The raw pointer is taken before ownership moves into the core. It stays valid as long as
    // facility holds the backend.
    KeyboardFacilityCoreTest() {
        auto owned = std::make_unique<FakeKeyBackend>();
        backend = owned.get();
        facility = std::make_unique<KeyboardFacilityCore>(std::move(owned));
    }

    // Fires the hotkey once, on the H down. The releases in reverse order leave nothing held.
    void press_hotkey() {
        for (auto code : {Code::CtrlL, Code::SuperL, Code::H}) backend->user(code, true);
        for (auto code : {Code::H, Code::SuperL, Code::CtrlL}) backend->user(code, false);
    }
    // Every event played so far has been taken once a hotkey played after them has run its callback.
    void settle(CallCounter& counter) {
        // Counting from the current value means the barrier press must add exactly one call to
        // this counter.
        int before = counter.count();
        press_hotkey();
        ASSERT_TRUE(counter.wait_for(before + 1));
    }

    // Not owned: the backend belongs to facility.
    FakeKeyBackend* backend;
    std::unique_ptr<KeyboardFacilityCore> facility;
};

// A callback that holds the hotkey thread until the test lets it go; once let go, it no longer waits.
class BlockingCallback {
public:
    // Each call marks itself running, then waits up to 5 s for let_go. Once let_go is set it stays
    // set, so later calls return at once; ended_ counts every finished call.
    void operator()() {
        std::unique_lock lock(mutex_);
        running_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 5s, [&] { return let_go_; });
        running_ = false;
        ++ended_;
        changed_.notify_all();
    }
    bool wait_until_running() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return running_; });
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        let_go_ = true;
        changed_.notify_all();
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool let_go_ = false;
    int ended_ = 0;
};

// Two registrations but one start: only the first add_hotkey starts the hook.
TEST_F(KeyboardFacilityCoreTest, FirstRegistrationStartsTheHookOnce) {
    EXPECT_EQ(backend->starts(), 0);
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    ASSERT_TRUE(facility->add_hotkey("h", [] {}));
    EXPECT_EQ(backend->starts(), 1);
}

// A failed start registers nothing, so removing fails too, and the next add_hotkey tries to start
// the backend again.
TEST_F(KeyboardFacilityCoreTest, RegistrationFailsWithTheBackendsTextAndMayBeTriedAgain) {
    backend->start_error = "no X11 session: DISPLAY is not set";
    auto added = facility->add_hotkey(kHotkey, [] {});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "no X11 session: DISPLAY is not set");
    EXPECT_FALSE(facility->remove_hotkey(kHotkey));

    backend->start_error.clear();
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(counter)));
    press_hotkey();
    EXPECT_TRUE(counter.wait_for(1));
}

// Parsing comes before start, so starts() stays at 0.
TEST_F(KeyboardFacilityCoreTest, AnUnknownKeyNameIsRefusedBeforeAnythingStarts) {
    auto added = facility->add_hotkey("ctrl+alt+h", [] {});
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error(), ::testing::HasSubstr("alt"));
    EXPECT_EQ(backend->starts(), 0);
}

// A press still waiting in the queue when a hotkey is registered happened before it: it does not run the
// new callback.
TEST_F(KeyboardFacilityCoreTest, ARegistrationRunsOnlyForPressesReportedAfterIt) {
    // Trace: press 1 runs and holds blocking, press 2 queues behind it, then counter is added
    // under a synonymous text. After let_go, press 2 runs only blocking, and the settle press runs
    // both. So counter ends at 1 and blocking at 3.
    BlockingCallback blocking;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(blocking)));
    press_hotkey();
    ASSERT_TRUE(blocking.wait_until_running());
    press_hotkey();  // waits behind the running callback

    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey("control+windows+h", std::ref(counter)));
    blocking.let_go();
    settle(counter);
    EXPECT_EQ(counter.count(), 1) << "the callback ran for a press from before its registration";
    EXPECT_EQ(blocking.ended(), 3);
}

TEST_F(KeyboardFacilityCoreTest, RemoveDropsExactlyTheRegistrationUnderThatText) {
    CallCounter removed, kept;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(removed)));
    ASSERT_TRUE(facility->add_hotkey("Ctrl+Win+H", std::ref(kept)));

    // Same keys, but the text differs in case. Removal matches the text exactly, not the parsed
    // pattern.
    auto other_text = facility->remove_hotkey("ctrl+windows+H");
    ASSERT_FALSE(other_text);
    EXPECT_EQ(other_text.error().kind, KeyboardFacility::RemoveError::Kind::NoSuchHotkey);

    ASSERT_TRUE(facility->remove_hotkey(kHotkey));
    auto again = facility->remove_hotkey(kHotkey);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, KeyboardFacility::RemoveError::Kind::NoSuchHotkey);
    EXPECT_THAT(again.error().text, ::testing::HasSubstr(kHotkey));

    // Two barrier presses after the removal: kept counts both and removed counts none.
    settle(kept);
    settle(kept);
    EXPECT_EQ(removed.count(), 0);
}

TEST_F(KeyboardFacilityCoreTest, UnhookAllDropsEveryHotkeyAndTheFacilityKeepsRunning) {
    CallCounter first, second;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(first)));
    // Two registrations share one counter. After unhook_all neither runs, and a new add_hotkey
    // works without a second backend start.
    ASSERT_TRUE(facility->add_hotkey("h+ctrl+super", std::ref(first)));
    facility->unhook_all();
    EXPECT_FALSE(facility->remove_hotkey(kHotkey));

    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(second)));
    settle(second);
    EXPECT_EQ(first.count(), 0);
    EXPECT_EQ(backend->starts(), 1);
}

TEST_F(KeyboardFacilityCoreTest, RemovalReturnsOnlyOnceTheRunningCallbackOfThatHotkeyHasEnded) {
    // Both removal paths run on the same facility; removing kHotkey in the first iteration leaves
    // it free for the second iteration to add again.
    const std::pair<const char*, std::function<void(KeyboardFacility&)>> removals[] = {
        {"remove_hotkey", [](KeyboardFacility& f) { ASSERT_TRUE(f.remove_hotkey(kHotkey)); }},
        {"unhook_all", [](KeyboardFacility& f) { f.unhook_all(); }},
    };
    for (const auto& [name, remove] : removals) {
        SCOPED_TRACE(name);
        BlockingCallback callback;
        ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(callback)));
        press_hotkey();
        ASSERT_TRUE(callback.wait_until_running());

        // Runs on another thread because removal blocks while that hotkey's callback runs. A
        // timeout after 100 ms shows it waited, and ready after let_go shows it finished.
        auto removed = std::async(std::launch::async, [&] { remove(*facility); });
        EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout) << "returned while the callback ran";
        callback.let_go();
        ASSERT_EQ(removed.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(callback.ended(), 1);
    }
}

TEST_F(KeyboardFacilityCoreTest, APressTakenBeforeARemovalNeverRunsTheRemovedCallbackAfterIt) {
    // The three registrations match the same keys and run one after another on each press. first
    // holds press 1 before removed or kept run for it.
    BlockingCallback first;
    CallCounter removed, kept;
    // Both run on the same press, one after the other.
    ASSERT_TRUE(facility->add_hotkey("Ctrl+Win+H", std::ref(first)));
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(removed)));
    ASSERT_TRUE(facility->add_hotkey("h+ctrl+super", std::ref(kept)));
    press_hotkey();
    ASSERT_TRUE(first.wait_until_running());
    press_hotkey();  // queued behind the running callback

    // Removed while press 1 is already taken, yet removed never runs. After let_go, kept counts
    // press 1 and press 2, then reaches 3 with settle.
    ASSERT_TRUE(facility->remove_hotkey(kHotkey));  // not running: returns at once
    first.let_go();
    ASSERT_TRUE(kept.wait_for(2));
    settle(kept);
    EXPECT_EQ(kept.count(), 3);
    EXPECT_EQ(removed.count(), 0);
}

TEST_F(KeyboardFacilityCoreTest, ACallbackMayRemoveItsOwnHotkey) {
    const std::pair<const char*, std::function<void(KeyboardFacility&)>> removals[] = {
        {"remove_hotkey", [](KeyboardFacility& f) { EXPECT_TRUE(f.remove_hotkey(kHotkey)); }},
        {"unhook_all", [](KeyboardFacility& f) { f.unhook_all(); }},
    };
    for (const auto& [name, remove] : removals) {
        SCOPED_TRACE(name);
        CallCounter counter;
        // The callback removes its own registration from the hotkey thread, so removal must not
        // wait on the very callback that calls it. Of the two presses, only the first still finds
        // the registration.
        ASSERT_TRUE(facility->add_hotkey(kHotkey, [&] {
            remove(*facility);
            counter();
        }));
        press_hotkey();
        press_hotkey();
        ASSERT_TRUE(counter.wait_for(1));
        EXPECT_FALSE(facility->remove_hotkey(kHotkey));

        CallCounter later;
        ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(later)));
        settle(later);
        EXPECT_EQ(counter.count(), 1);
        // Drops later and the lambda, which refer to this iteration's objects, before the next
        // iteration registers again.
        facility->unhook_all();
    }
}

TEST_F(KeyboardFacilityCoreTest, CallbacksRunOneAtATimeOnTheHotkeyThreadWithTheKeysHeldWhenTaken) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release_first = false;
    int running = 0, most_running = 0, calls = 0;
    std::thread::id caller;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [&] {
        std::unique_lock lock(mutex);
        caller = std::this_thread::get_id();
        most_running = std::max(most_running, ++running);
        ++calls;
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return release_first; });
        --running;
    }));

    // The first call starts and holds the thread. The events below queue behind it and are judged
    // by the keys held when each was taken.
    for (auto code : {Code::CtrlL, Code::SuperL, Code::H}) backend->user(code, true);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return calls == 1; }));
    }
    // While the first call runs: H again (fires), then Shift held while H repeats (does not).
    backend->user(Code::H, false);
    backend->user(Code::H, true);
    backend->user(Code::ShiftL, true);
    backend->user(Code::H, true);
    backend->user(Code::ShiftL, false);
    backend->user(Code::H, true);  // fires again
    {
        std::unique_lock lock(mutex);
        release_first = true;
        changed.notify_all();
        // Exactly 3 calls are expected: the initial press, the H down after its release, and the
        // last H down after Shift is up. The H down with Shift held adds none.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return calls == 3 && running == 0; }));
    }
    // The pause lets any extra queued call show before the counts are checked.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, 3);
    // A most_running of 1 shows no two calls overlapped, and the caller differs from the test
    // thread.
    EXPECT_EQ(most_running, 1);
    EXPECT_NE(caller, std::this_thread::get_id());
}

// The first call throws a std::exception and the second throws an int. Each prints one line to
// stdout, and the third press, from settle, reaches counter.
TEST_F(KeyboardFacilityCoreTest, AFailureInACallbackIsOneLineAndTheHotkeyKeepsWorking) {
    CallCounter counter;
    std::atomic<int> calls = 0;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [&] {
        if (++calls == 1) throw std::runtime_error("Invalid device id");
        if (calls == 2) throw 42;
        counter();
    }));
    ::testing::internal::CaptureStdout();
    press_hotkey();
    press_hotkey();
    settle(counter);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error in hotkey callback: Invalid device id\n"
              "Error in hotkey callback: unknown exception\n");
}

TEST_F(KeyboardFacilityCoreTest, TypingReleasesHeldKeysAndPressesTheModifiersAgain) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(counter)));
    backend->user(Code::CtrlL, true);
    backend->user(Code::ShiftL, true);
    backend->user(Code::A, true);

    ASSERT_TRUE(facility->write("h\xc3\xa9\n"));
    // Held keys go up in code order (CtrlL 1, ShiftL 6, A 7), and the text goes out in one type
    // call. Only CtrlL and ShiftL come down again; A stays up.
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "up 6", "up 7", "type 104 233 10", "down 1", "down 6"));
}

TEST_F(KeyboardFacilityCoreTest, AModifierTheUserLetsGoOfWhileTypingStaysUp) {
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    backend->user(Code::CtrlL, true);
    backend->user(Code::ShiftL, true);
    backend->user(Code::SuperR, true);
    // Runs during typing: Shift is let go of unseen and SuperR with a normal release, so only
    // CtrlL (1) is pressed again.
    backend->while_typing = [&] {
        backend->user(Code::ShiftL, false, KeyOrigin::UserUnseen);  // as X11 reports it
        backend->user(Code::SuperR, false);
    };
    ASSERT_TRUE(facility->write("x"));
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "up 4", "up 6", "type 120", "down 1"));
}

TEST_F(KeyboardFacilityCoreTest, AModifierLetGoOfWhileTheOthersArePressedAgainStaysUp) {
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    backend->user(Code::CtrlL, true);
    backend->user(Code::SuperL, true);
    // Called after each key the core sends. When CtrlL goes down again, Super is let go of unseen
    // before its own turn. It is then skipped: no "down 3" follows "down 1".
    backend->after_sending = [&](std::uint32_t code, bool down) {
        if (code == Code::CtrlL && down) backend->user(Code::SuperL, false, KeyOrigin::UserUnseen);
    };
    ASSERT_TRUE(facility->write("x"));
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "up 3", "type 120", "down 1"));
}

// The user lets go of a modifier the moment before typing presses it again: the desktop, which has the
// key up, drops that release, and the press would hold the key down until the user pressed it again.
TEST_F(KeyboardFacilityCoreTest, AModifierLetGoOfJustBeforeItIsPressedAgainEndsUp) {
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    backend->user(Code::CtrlL, true);
    backend->user(Code::SuperL, true);
    // Called before each send: the user lets go of CtrlL just as it is about to be pressed. The
    // core still sends down 1, then up 1 to end it, and then presses Super (3) again.
    backend->before_sending = [&](std::uint32_t code, bool down) {
        if (code == Code::CtrlL && down) backend->user(Code::CtrlL, false, KeyOrigin::UserUnseen);
    };
    ASSERT_TRUE(facility->write("x"));
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "up 3", "type 120", "down 1", "up 1", "down 3"));

    // Nothing is left down: the next character releases and presses again only Super.
    backend->before_sending = nullptr;
    // Only Super is still held, so the next write gives up 3, type, down 3.
    ASSERT_TRUE(facility->write("y"));
    EXPECT_THAT(backend->calls(), ::testing::ElementsAreArray({"up 1", "up 3", "type 120", "down 1", "up 1",
                                                               "down 3", "up 3", "type 121", "down 3"}));
}

// The same release, reported by the hook only after typing has sent its press (as the X11 hook may).
TEST_F(KeyboardFacilityCoreTest, TypingFollowsEachPressingAgainUntilTheHookReportsIt) {
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    backend->user(Code::CtrlL, true);
    // The backend keeps the hook's reports of the core's own events until they are played, so
    // write cannot see the echo of its own CtrlL press.
    backend->hold_echoes = true;
    auto typed = std::async(std::launch::async, [&] { return facility->write("x"); });

    // After three calls, write stays blocked waiting for the echo of its down 1.
    ASSERT_TRUE(backend->wait_for_calls(3));  // up 1, type 120, down 1
    EXPECT_EQ(typed.wait_for(50ms), std::future_status::timeout)
        << "returned before the hook reported its press";
    // The user's unseen release of CtrlL arrives before the echoes. Once they are played, the core
    // sends up 1 as a fourth call, and after that echo is played write returns true.
    backend->user(Code::CtrlL, false, KeyOrigin::UserUnseen);
    backend->play_held_echoes();
    ASSERT_TRUE(backend->wait_for_calls(4));
    backend->play_held_echoes();
    ASSERT_EQ(typed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(typed.get());
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "type 120", "down 1", "up 1"));
}

TEST_F(KeyboardFacilityCoreTest, AHotkeyPressedWhileTypingHasReleasedItsModifiersStillRuns) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(counter)));
    backend->user(Code::CtrlL, true);
    backend->user(Code::SuperL, true);
    // Ctrl and Super are up on the desktop while the text goes out; the user's fingers never left them.
    backend->while_typing = [&] {
        backend->user(Code::H, true);
        backend->user(Code::H, false);
    };
    // The H press during typing fires because the User view still holds Ctrl and Super.
    ASSERT_TRUE(facility->write("a"));
    ASSERT_TRUE(counter.wait_for(1));
    EXPECT_THAT(backend->calls(), ElementsAre("up 1", "up 3", "type 97", "down 1", "down 3"));

    // Letting go of Ctrl while it was released (a release the desktop does not pass on) counts.
    backend->while_typing = [&] {
        backend->user(Code::CtrlL, false, KeyOrigin::UserUnseen);
        backend->user(Code::H, true);
        backend->user(Code::H, false);
    };
    ASSERT_TRUE(facility->write("b"));
    backend->while_typing = nullptr;
    // During the second write the H press found Ctrl let go of, so the count stayed 1. Pressing
    // Ctrl again makes the next H the second call, and the 50 ms pause shows there is no third.
    backend->user(Code::CtrlL, true);
    backend->user(Code::H, true);
    ASSERT_TRUE(counter.wait_for(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.count(), 2);
}

TEST_F(KeyboardFacilityCoreTest, TypingOnlyStartsTheHookAndStillTypes) {
    // With no hotkey registered, write still starts the hook, and with nothing held it only types.
    ASSERT_TRUE(facility->write("ok"));
    EXPECT_EQ(backend->starts(), 1);
    EXPECT_THAT(backend->calls(), ElementsAre("type 111 107"));
}

TEST_F(KeyboardFacilityCoreTest, InvalidOrEmptyTextTypesNothing) {
    ASSERT_TRUE(facility->add_hotkey(kHotkey, [] {}));
    backend->user(Code::CtrlL, true);
    // Invalid UTF-8 is refused before anything is sent, not even the release of the held CtrlL.
    // Empty text succeeds and sends nothing.
    auto invalid = facility->write("ab\xff");
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error(), ::testing::HasSubstr("UTF-8"));
    EXPECT_TRUE(facility->write(""));
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(KeyboardFacilityCoreTest, OurOwnReleasesAndPressesNeverRunTheHotkey) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey(kHotkey, std::ref(counter)));
    backend->user(Code::SuperL, true);
    backend->user(Code::CtrlL, true);
    // Settle adds the only call: the typed H and the re-pressed Ctrl and Super are not user
    // key-downs.
    ASSERT_TRUE(facility->write("h"));  // presses Ctrl and Super again: not a user's key-down
    backend->user(Code::SuperL, false);
    backend->user(Code::CtrlL, false);
    settle(counter);
    EXPECT_EQ(counter.count(), 1);
}

}  // namespace
