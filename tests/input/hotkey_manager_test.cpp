/*
 * Checks HotkeyManager against a KeyboardFacilityCore built over a FakeKeyBackend, so that each
 * test can play key presses, make the backend's start fail, or put a small KeyboardFacility of its
 * own between them. Registration is judged from outside, through the facility. A
 * remove_hotkey("ctrl+windows+h") that succeeds shows the manager left the hotkey registered, and
 * one that fails shows it was gone. Stopping is checked for its result, for what it prints and for
 * the manager's hotkey_registered flag.
 */
#include "hotkey_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "fake_key_backend.h"
#include "keyboard_facility_core.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class HotkeyManagerTest : public ::testing::Test {
protected:
    // The facility takes the unique_ptr, and the raw pointer kept here lets tests play keys and
    // set start_error before a manager is built.
    HotkeyManagerTest() {
        auto owned = std::make_unique<FakeKeyBackend>();
        backend = owned.get();
        facility = std::make_unique<KeyboardFacilityCore>(std::move(owned));
    }

    SettingsRecord settings = make_settings_record({{"language", "en-US"}, {"input_device_index", 0}});
    FakeKeyBackend* backend;
    std::unique_ptr<KeyboardFacilityCore> facility;
};

TEST_F(HotkeyManagerTest, ConstructionRegistersTheHotkeyOnce) {
    // Registering again would go unseen in the facility, which replaces a registration under the same text.
    class CountingFacility final : public KeyboardFacility {
    public:
        explicit CountingFacility(KeyboardFacility& inner) : inner_(inner) {}
        std::expected<void, std::string> add_hotkey(const std::string& hotkey,
                                                    std::function<void()> callback) override {
            ++registrations;
            return inner_.add_hotkey(hotkey, std::move(callback));
        }
        std::expected<void, RemoveError> remove_hotkey(const std::string& hotkey) override {
            return inner_.remove_hotkey(hotkey);
        }
        void unhook_all() override { inner_.unhook_all(); }
        std::expected<void, std::string> write(std::string_view text) override { return inner_.write(text); }
        int registrations = 0;

    private:
        KeyboardFacility& inner_;
    } counting(*facility);

    // The counting wrapper forwards every call to the real facility, so the registration made
    // through it can still be removed from facility below.
    HotkeyManager manager(
        settings, [] {}, counting);
    EXPECT_TRUE(manager.hotkey_registered);
    EXPECT_TRUE(manager.start_listening());
    EXPECT_EQ(counting.registrations, 1);
    // The first removal succeeds and the second fails, which shows there was exactly one live
    // registration under that text.
    EXPECT_TRUE(facility->remove_hotkey("ctrl+windows+h"));
    EXPECT_FALSE(facility->remove_hotkey("ctrl+windows+h"));
}

TEST_F(HotkeyManagerTest, TheHotkeyRunsTheToggle) {
    std::promise<void> toggled;
    HotkeyManager manager(
        settings, [&] { toggled.set_value(); }, *facility);
    // Presses right Control, left Super and H. The promise is set only when the toggle runs, and a
    // second set_value on it would throw.
    for (auto code : {FakeKeyBackend::CtrlR, FakeKeyBackend::SuperL, FakeKeyBackend::H})
        backend->user(code, true);
    EXPECT_EQ(toggled.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(HotkeyManagerTest, AFailingRegistrationFailsTheConstructorWithItsText) {
    // The backend's start error must come out of the constructor unchanged, as the runtime_error's
    // message.
    backend->start_error = "no X11 session: DISPLAY is not set";
    try {
        HotkeyManager manager(
            settings, [] {}, *facility);
        FAIL() << "constructed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no X11 session: DISPLAY is not set");
    }
}

TEST_F(HotkeyManagerTest, ANormalShutdownRemovesTheRegistrationSilently) {
    HotkeyManager manager(
        settings, [] {}, *facility);
    CaptureStdout();
    EXPECT_TRUE(manager.stop_listening());
    EXPECT_TRUE(manager.stop_listening());  // a second one does nothing
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(manager.hotkey_registered);
    EXPECT_FALSE(facility->remove_hotkey("ctrl+windows+h"));
}

TEST_F(HotkeyManagerTest, AHotkeyRemovedElsewhereIsReportedOnceAndDoesNotFail) {
    HotkeyManager manager(
        settings, [] {}, *facility);
    // Removes every hook behind the manager's back, so its own removal finds nothing. The notice
    // is expected once, even though stop_listening is called twice.
    facility->unhook_all();
    CaptureStdout();
    EXPECT_TRUE(manager.stop_listening());
    EXPECT_TRUE(manager.stop_listening());
    EXPECT_EQ(GetCapturedStdout(), "Hotkey already removed\n");
    EXPECT_FALSE(manager.hotkey_registered);
}

TEST_F(HotkeyManagerTest, AnyOtherRemovalFailureGoesToTheCallerAndTheManagerEndsUnregistered) {
    // Accepts any registration and fails every removal with Kind::Other. The manager must return
    // that failure's text rather than print it, and still clear hotkey_registered.
    class FailingRemoval final : public KeyboardFacility {
    public:
        std::expected<void, std::string> add_hotkey(const std::string&, std::function<void()>) override {
            return {};
        }
        std::expected<void, RemoveError> remove_hotkey(const std::string&) override {
            return std::unexpected(RemoveError{RemoveError::Kind::Other, "the hook is gone"});
        }
        void unhook_all() override {}
        std::expected<void, std::string> write(std::string_view) override { return {}; }
    } failing;
    HotkeyManager manager(
        settings, [] {}, failing);
    auto stopped = manager.stop_listening();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "the hook is gone");
    EXPECT_FALSE(manager.hotkey_registered);
}

TEST_F(HotkeyManagerTest, NewSettingsLeaveTheRegistrationAlone) {
    HotkeyManager manager(
        settings, [] {}, *facility);
    // Both the language and the device index change. The hotkey must stay registered under the
    // same text.
    auto chosen = make_settings_record({{"language", "de-DE"}, {"input_device_index", 3}});
    manager.update_settings(chosen);
    EXPECT_EQ(manager.settings, chosen);
    EXPECT_TRUE(manager.hotkey_registered);
    EXPECT_TRUE(facility->remove_hotkey("ctrl+windows+h"));
}

}  // namespace
