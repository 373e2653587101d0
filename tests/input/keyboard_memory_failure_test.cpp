// The keyboard facility when memory runs out on one of its threads: the hook thread that reports key
// events, and the hotkey thread that takes them. Neither may end (the hotkey would stop working for the
// rest of the session): the event that could not be handled is reported in one line and dropped, and
// the next press of the hotkey still runs its callback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "allocation_failure.h"
#include "call_counter.h"
#include "fake_key_backend.h"
#include "keyboard_facility_core.h"

namespace {

using namespace std::chrono_literals;
using Code = FakeKeyBackend::Code;

class KeyboardMemoryFailureTest : public ::testing::Test {
protected:
    KeyboardMemoryFailureTest() {
        auto owned = std::make_unique<FakeKeyBackend>();
        backend = owned.get();
        facility = std::make_unique<KeyboardFacilityCore>(std::move(owned));
    }
    ~KeyboardMemoryFailureTest() override { stop_failing(); }

    void press_hotkey() {
        for (auto code : {Code::CtrlL, Code::SuperL, Code::H}) backend->user(code, true);
        for (auto code : {Code::H, Code::SuperL, Code::CtrlL}) backend->user(code, false);
    }

    FakeKeyBackend* backend;
    std::unique_ptr<KeyboardFacilityCore> facility;
    CallCounter counter;
};

// The fake reports events on the test's thread, as a backend's hook thread would: every allocation that
// handling one event makes is failed in turn.
TEST_F(KeyboardMemoryFailureTest, TheHookThreadReportsAndGoesOn) {
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(counter)));
    int failures = 0;
    for (int nth = 1; nth < 50; ++nth) {
        testing::internal::CaptureStdout();
        fail_allocation(nth, Where::ThisThread);
        backend->user(Code::A, true);
        const bool failed = allocation_failed();
        stop_failing();
        const std::string printed = testing::internal::GetCapturedStdout();
        backend->user(Code::A, false);
        if (!failed) break;
        ++failures;
        EXPECT_EQ(printed, "Error in keyboard hook: std::bad_alloc\n") << "allocation " << nth;

        const int before = counter.count();
        press_hotkey();
        ASSERT_TRUE(counter.wait_for(before + 1))
            << "the hotkey stopped after allocation " << nth << " failed";
    }
    EXPECT_GT(failures, 0);
}

TEST_F(KeyboardMemoryFailureTest, TheHotkeyThreadReportsAndGoesOn) {
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(counter)));
    press_hotkey();
    ASSERT_TRUE(counter.wait_for(1));

    testing::internal::CaptureStdout();
    fail_allocation(1, Where::OtherThreads);
    backend->user(Code::A, true);
    for (int i = 0; i < 500 && !allocation_failed(); ++i) std::this_thread::sleep_for(10ms);
    const bool failed = allocation_failed();
    stop_failing();
    backend->user(Code::A, false);
    press_hotkey();
    const bool ran = counter.wait_for(2);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failed) << "the hotkey thread allocated nothing for the event";
    EXPECT_TRUE(ran) << "the hotkey stopped after a failed allocation";
    EXPECT_EQ(printed, "Error in hotkey thread: std::bad_alloc\n");
}

}  // namespace
