// The Windows keyboard backend under the shared facility, against wine's input system: keys injected
// with SendInput pass through the low-level hook, and typed text lands in a focused EDIT control.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "key_backend.h"
#include "keyboard_facility_core.h"
#include "wine_test.h"

namespace {

constexpr const char* kHotkey = "ctrl+windows+h";

struct Key {
    WORD vk;
    bool down;
};

Key press(WORD vk) {
    return {vk, true};
}
Key release(WORD vk) {
    return {vk, false};
}

class Win32FacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_WINE_DESKTOP();
        window_ = std::make_unique<EditWindow>();
        ASSERT_TRUE(window_->focus()) << "the test window did not get the keyboard focus";
        facility_ = std::make_unique<KeyboardFacilityCore>(make_platform_key_backend());
    }

    void TearDown() override {
        // Nothing may stay held for the next test.
        for (int vk :
             {VK_CONTROL, VK_LCONTROL, VK_RCONTROL, VK_LWIN, VK_RWIN, VK_SHIFT, int{'H'}, int{'K'}}) {
            if (GetAsyncKeyState(vk) & 0x8000) inject_key(static_cast<WORD>(vk), false);
        }
        facility_.reset();
        window_.reset();
    }

    void inject(const std::vector<Key>& keys) {
        for (const auto& key : keys) inject_key(key.vk, key.down);
    }

    // Counts the callback's runs; the count is only read once the hotkey thread has gone past them.
    std::function<void()> counting_callback() {
        return [this] { ++fired_; };
    }

    // A final Ctrl+Win+H that must fire: once it has, every earlier event has been handled (the hotkey
    // thread takes them in order), so fired_ less one is what they caused.
    int fired_before_sentinel() {
        int before = fired_;
        inject({press(VK_LCONTROL), press(VK_LWIN), press('H'), release('H'), release(VK_LWIN),
                release(VK_LCONTROL)});
        bool came = pump_until([&] { return fired_ > before; });
        EXPECT_TRUE(came) << "the sentinel Ctrl+Win+H did not reach the callback";
        return fired_ - 1;
    }

    std::unique_ptr<EditWindow> window_;
    std::unique_ptr<KeyboardFacilityCore> facility_;
    std::atomic<int> fired_ = 0;
};

struct HotkeyCase {
    const char* name;
    std::vector<Key> keys;  // every key pressed here is released again before the sentinel
    int fires;
};

// Test names in ctest show the case's name, not its bytes.
void PrintTo(const HotkeyCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class HotkeyMatchTest : public Win32FacilityTest, public ::testing::WithParamInterface<HotkeyCase> {};

TEST_P(HotkeyMatchTest, RunsTheCallbackOnExactlyCtrlWindowsH) {
    ASSERT_TRUE(facility_->add_hotkey(kHotkey, counting_callback()).has_value());
    inject(GetParam().keys);
    EXPECT_EQ(fired_before_sentinel(), GetParam().fires);
}

const HotkeyCase kHotkeyCases[] = {
    {"LeftCtrlLeftWinH",
     {press(VK_LCONTROL), press(VK_LWIN), press('H'), release('H'), release(VK_LWIN), release(VK_LCONTROL)},
     1},
    // wine reports an injected VK_CONTROL as 0x11, not as its left or right key.
    {"PlainControl",
     {press(VK_CONTROL), press(VK_LWIN), press('H'), release('H'), release(VK_LWIN), release(VK_CONTROL)},
     1},
    {"RightCtrlRightWin",
     {press(VK_RCONTROL), press(VK_RWIN), press('H'), release('H'), release(VK_RWIN), release(VK_RCONTROL)},
     1},
    {"HFirst",
     {press('H'), press(VK_LWIN), press(VK_LCONTROL), release(VK_LCONTROL), release(VK_LWIN), release('H')},
     1},
    {"AutoRepeat",
     {press(VK_LCONTROL), press(VK_LWIN), press('H'), press('H'), press('H'), release('H'), release(VK_LWIN),
      release(VK_LCONTROL)},
     3},
    {"ShiftAlsoHeld",
     {press(VK_SHIFT), press(VK_LCONTROL), press(VK_LWIN), press('H'), release('H'), release(VK_LWIN),
      release(VK_LCONTROL), release(VK_SHIFT)},
     0},
    {"NoWindowsKey", {press(VK_LCONTROL), press('H'), release('H'), release(VK_LCONTROL)}, 0},
    {"KeyUpsNeverFire",
     {press(VK_LCONTROL), press(VK_LWIN), press('K'), press('H'), release('K'), release('H'),
      release(VK_LWIN), release(VK_LCONTROL)},
     0},
};

INSTANTIATE_TEST_SUITE_P(Win32, HotkeyMatchTest, ::testing::ValuesIn(kHotkeyCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Win32FacilityTest, RemovedHotkeyNoLongerRuns) {
    ASSERT_TRUE(facility_->add_hotkey(kHotkey, counting_callback()).has_value());
    EXPECT_EQ(fired_before_sentinel(), 0);
    facility_->unhook_all();
    // A press while nothing is registered runs nothing, even when registering again follows it at once.
    // The "k" after it reaches the window only once the hook has reported everything before it.
    inject({press(VK_LCONTROL), press(VK_LWIN), press('H'), release('H'), release(VK_LWIN),
            release(VK_LCONTROL), press('K'), release('K')});
    ASSERT_TRUE(window_->wait_for_text(L"k")) << "got \"" << utf8(window_->text()) << "\"";
    // The hook stays: a new registration works at once.
    ASSERT_TRUE(facility_->add_hotkey(kHotkey, counting_callback()).has_value());
    EXPECT_EQ(fired_before_sentinel(), 1);
}

TEST_F(Win32FacilityTest, HookSwallowsNothing) {
    ASSERT_TRUE(facility_->add_hotkey(kHotkey, counting_callback()).has_value());
    inject({press('K'), release('K'), press(VK_LCONTROL), press(VK_LWIN), press('H'), release('H'),
            release(VK_LWIN), release(VK_LCONTROL), press('K'), release('K')});
    EXPECT_TRUE(window_->wait_for_text(L"kk")) << "got \"" << utf8(window_->text()) << "\"";
    EXPECT_EQ(fired_before_sentinel(), 1);
}

struct TypingCase {
    const char* name;
    std::string text;
    std::wstring expected;
};

void PrintTo(const TypingCase& test_case, std::ostream* out) {
    *out << test_case.name;
}

class TypingTest : public Win32FacilityTest, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTest, ArrivesExactlyInTheFocusedEditControl) {
    ASSERT_TRUE(facility_->write(GetParam().text).has_value());
    EXPECT_TRUE(window_->wait_for_text(GetParam().expected)) << "got \"" << utf8(window_->text()) << "\"";
}

const TypingCase kTypingCases[] = {
    {"Ascii", "Hello, World 123", L"Hello, World 123"},
    {"AccentsSymbolsAndEmoji", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", L"h\u00e9llo \u2713 \U0001F600"},
    {"LineFeedIsEnter", "ab\ncd", L"ab\r\ncd"},
    {"BackspaceErases", "abx\bc", L"abc"},
    {"Everything", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80\nx\by", L"h\u00e9llo \u2713 \U0001F600\r\ny"},
};

INSTANTIATE_TEST_SUITE_P(Win32, TypingTest, ::testing::ValuesIn(kTypingCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Win32FacilityTest, CapsLockDoesNotChangeTheCase) {
    bool caps_was_on = (GetKeyState(VK_CAPITAL) & 1) != 0;
    if (!caps_was_on) inject({press(VK_CAPITAL), release(VK_CAPITAL)});
    ASSERT_TRUE(pump_until([] { return (GetKeyState(VK_CAPITAL) & 1) != 0; }));
    auto written = facility_->write("Hello");
    if (!caps_was_on) inject({press(VK_CAPITAL), release(VK_CAPITAL)});
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_TRUE(window_->wait_for_text(L"Hello")) << "got \"" << utf8(window_->text()) << "\"";
}

TEST_F(Win32FacilityTest, HeldKeysAreReleasedAndModifiersPressedAgain) {
    ASSERT_TRUE(facility_->add_hotkey(kHotkey, counting_callback()).has_value());
    // The user holds Shift and K while the text is typed: neither may change it, and only Shift comes back.
    inject({press(VK_SHIFT), press('K')});
    // Once K has reached the window, the hook has seen both keys.
    ASSERT_TRUE(window_->wait_for_text(L"K"));
    ASSERT_TRUE(facility_->write("ab").has_value());
    EXPECT_TRUE(window_->wait_for_text(L"Kab")) << "got \"" << utf8(window_->text()) << "\"";
    EXPECT_TRUE(pump_until([] { return (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0; }))
        << "Shift was not pressed again";
    EXPECT_FALSE(GetAsyncKeyState('K') & 0x8000) << "K was pressed again";
    // The user lets go of both; typing had already released K, whose release the hook still sees.
    inject({release('K'), release(VK_SHIFT)});
    // Our own key events never run the hotkey, and the facility still works after typing.
    EXPECT_EQ(fired_before_sentinel(), 0);
}

TEST_F(Win32FacilityTest, InvalidUtf8TypesNothing) {
    auto written = facility_->write("ab\xff");
    EXPECT_FALSE(written.has_value());
    ASSERT_TRUE(facility_->write("c").has_value());
    EXPECT_TRUE(window_->wait_for_text(L"c")) << "got \"" << utf8(window_->text()) << "\"";
}

}  // namespace
