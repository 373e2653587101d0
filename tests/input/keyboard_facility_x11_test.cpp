// The keyboard facility on a real X server (the stand-in desktop's Xvfb), against a real focused client.

#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "call_counter.h"
#include "keyboard_facility_core.h"
#include "test_environment.h"
#include "x11_desktop.h"

namespace {

using namespace std::chrono_literals;
using x11_desktop::TextTarget;
using x11_desktop::User;

// A focused xterm, a user and a fresh facility on the X11 backend.
class X11FacilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before any X11 object is created.
        REQUIRE_TEST_DESKTOP();
        target = std::make_unique<TextTarget>(directory.path());
        user = std::make_unique<User>();
        facility = std::make_unique<KeyboardFacilityCore>(make_platform_key_backend());
    }
    void TearDown() override {
        // Torn down in reverse order of creation: facility first, then user, then target.
        facility.reset();
        user.reset();
        target.reset();
    }

    void tap_hotkey() {
        for (KeySym sym : {XK_Control_L, XK_Super_L, XK_h}) user->press(sym);
        for (KeySym sym : {XK_h, XK_Super_L, XK_Control_L}) user->release(sym);
    }
    // Everything the user did so far has been taken once a hotkey tapped after it has run.
    void settle(CallCounter& counter) {
        int before = counter.count();
        tap_hotkey();
        ASSERT_TRUE(counter.wait_for(before + 1)) << "the hotkey did not arrive";
        std::this_thread::sleep_for(50ms);
    }

    TemporaryDirectory directory;
    std::unique_ptr<TextTarget> target;
    std::unique_ptr<User> user;
    std::unique_ptr<KeyboardFacilityCore> facility;
};

struct Step {
    KeySym sym;
    bool down;
};
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
    int calls;
};

class X11HotkeySequence : public X11FacilityTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(X11HotkeySequence, RunsTheCallbackOnExactlyTheRightKeyDowns) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(counter)));
    // Plays each step as a press or release on the server.
    for (const Step& step : GetParam().steps) step.down ? user->press(step.sym) : user->release(step.sym);
    for (const Step& step : GetParam().steps) {
        // Anything still down is let go of, so the barrier tap starts with no keys held and the
        // count rises to calls + 1.
        if (user->is_down(step.sym)) user->release(step.sym);
    }
    settle(counter);
    EXPECT_EQ(counter.count(), GetParam().calls + 1);
}

constexpr Step down(KeySym sym) {
    return {sym, true};
}
constexpr Step up(KeySym sym) {
    return {sym, false};
}

// All six orders of Ctrl, Super and H fire once, because the last key-down completes the set. An
// extra held key, or both Controls, blocks firing. Letting go of the extra key is a release, and
// releases never fire.
INSTANTIATE_TEST_SUITE_P(
    Desktop, X11HotkeySequence,
    ::testing::Values(
        SequenceCase{"CtrlSuperH", {down(XK_Control_L), down(XK_Super_L), down(XK_h)}, 1},
        SequenceCase{"CtrlHSuper", {down(XK_Control_L), down(XK_h), down(XK_Super_L)}, 1},
        SequenceCase{"SuperCtrlH", {down(XK_Super_L), down(XK_Control_L), down(XK_h)}, 1},
        SequenceCase{"SuperHCtrl", {down(XK_Super_L), down(XK_h), down(XK_Control_L)}, 1},
        SequenceCase{"HCtrlSuper", {down(XK_h), down(XK_Control_L), down(XK_Super_L)}, 1},
        SequenceCase{"HSuperCtrl", {down(XK_h), down(XK_Super_L), down(XK_Control_L)}, 1},
        SequenceCase{"RightCtrlRightSuper", {down(XK_Control_R), down(XK_Super_R), down(XK_h)}, 1},
        SequenceCase{"RightCtrlLeftSuper", {down(XK_Super_L), down(XK_Control_R), down(XK_h)}, 1},
        SequenceCase{"ShiftHeld", {down(XK_Shift_L), down(XK_Control_L), down(XK_Super_L), down(XK_h)}, 0},
        SequenceCase{"LetterHeld", {down(XK_a), down(XK_Control_L), down(XK_Super_L), down(XK_h)}, 0},
        SequenceCase{
            "BothControls", {down(XK_Control_L), down(XK_Control_R), down(XK_Super_L), down(XK_h)}, 0},
        SequenceCase{
            "KeyUpsDoNothing",
            {down(XK_Control_L), down(XK_Super_L), down(XK_h), up(XK_h), up(XK_Super_L), up(XK_Control_L)},
            1},
        SequenceCase{
            "ExtraKeyLetGoOf", {down(XK_a), down(XK_Control_L), down(XK_Super_L), down(XK_h), up(XK_a)}, 0},
        SequenceCase{"HTwice", {down(XK_Control_L), down(XK_Super_L), down(XK_h), up(XK_h), down(XK_h)}, 2},
        SequenceCase{"NoSuper", {down(XK_Control_L), down(XK_h)}, 0}),
    [](const ::testing::TestParamInfo<SequenceCase>& c) { return std::string(c.param.name); });

TEST_F(X11FacilityTest, AHeldHotkeyAutoRepeats) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(counter)));
    for (KeySym sym : {XK_Control_L, XK_Super_L, XK_h}) user->press(sym);
    // The server repeats a held key after 660 ms, 25 times a second.
    EXPECT_TRUE(counter.wait_for(4, 5s));
    for (KeySym sym : {XK_h, XK_Super_L, XK_Control_L}) user->release(sym);
}

TEST_F(X11FacilityTest, RemovedHotkeysNoLongerRunAndTheFacilityKeepsRunning) {
    CallCounter removed, kept;
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(removed)));
    ASSERT_TRUE(facility->add_hotkey("ctrl+win+h", std::ref(kept)));
    // Both registrations match the tapped keys, so settle also runs removed once.
    settle(kept);
    EXPECT_EQ(removed.count(), 1);

    ASSERT_TRUE(facility->remove_hotkey("ctrl+windows+h"));
    settle(kept);
    // After the removal only kept runs, so removed stays at 1.
    EXPECT_EQ(removed.count(), 1);

    facility->unhook_all();
    CallCounter again;
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(again)));
    settle(again);
    // After unhook_all neither old registration runs, so kept stays at 2.
    EXPECT_EQ(kept.count(), 2);
    EXPECT_EQ(removed.count(), 1);
}

TEST_F(X11FacilityTest, TypesUnicodeLineFeedAndBackspaceByteExact) {
    const std::string text = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80\n\b";
    // As received by the target: a line feed arrives as a carriage return and a backspace as the
    // byte 0x7f.
    const std::string expected = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80\r\x7f";
    ASSERT_TRUE(facility->write(text));
    EXPECT_EQ(target->wait_for(expected.size()), expected);
}

TEST_F(X11FacilityTest, TypesOneCharacterACallAsTheProgramDoes) {
    const std::vector<std::string> characters = {"\xce\xb1",         "b", "\xce\xb1", "\xe6\x97\xa5", " ",
                                                 "\xf0\x9f\x98\x80", "Z"};
    std::string expected;
    for (const auto& character : characters) {
        // One write per character, including multi-byte ones; each must arrive whole and in order.
        ASSERT_TRUE(facility->write(character));
        expected += character;
    }
    EXPECT_EQ(target->wait_for(expected.size()), expected);
}

TEST_F(X11FacilityTest, TypedCharactersNeverRunTheHotkey) {
    CallCounter counter;
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", std::ref(counter)));
    user->press(XK_Control_L);
    user->press(XK_Super_L);
    // The user holds Ctrl and Super while h is typed. The typed letters add no calls, so only the
    // settle tap counts.
    ASSERT_TRUE(facility->write("hhh"));
    user->release(XK_Super_L);
    user->release(XK_Control_L);
    settle(counter);
    EXPECT_EQ(counter.count(), 1);
    // The letters arrive as plain text even though the user held Ctrl and Super.
    EXPECT_THAT(target->received(), ::testing::StartsWith("hhh"));
}

TEST_F(X11FacilityTest, ModifiersHeldBeforeTypingAreHeldAgainAfter) {
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", [] {}));
    user->press(XK_Shift_L);
    user->press(XK_Control_R);
    // Gives the hook time to take both presses before write starts.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(facility->write("ab"));
    EXPECT_EQ(target->wait_for(2), "ab");
    // Both keys were released for typing and are down again afterwards.
    EXPECT_TRUE(user->is_down(XK_Shift_L));
    EXPECT_TRUE(user->is_down(XK_Control_R));
}

TEST_F(X11FacilityTest, AModifierLetGoOfDuringTypingIsNotPressedAgain) {
    ASSERT_TRUE(facility->add_hotkey("ctrl+windows+h", [] {}));
    user->press(XK_Shift_L);
    user->press(XK_Control_L);
    std::this_thread::sleep_for(50ms);
    // Many different characters, so typing lasts a few hundred milliseconds.
    std::string text;
    // Each code point here is below 0x800, so it becomes two UTF-8 bytes: a lead byte 0xc0 | (c >>
    // 6) and a continuation byte 0x80 | (c & 0x3f). For example, 0x3b1 gives 0xce 0xb1. The 25
    // plus 32 characters make 114 bytes.
    for (char32_t c = U'\u03b1'; c <= U'\u03c9'; ++c)
        text += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    for (char32_t c = U'\u0430'; c <= U'\u044f'; ++c)
        text += {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
    auto started = std::chrono::steady_clock::now();
    auto typing = std::async(std::launch::async, [&] { return facility->write(text); });
    std::this_thread::sleep_for(100ms);
    // Released about 100 ms into typing. The check for more than 150 ms shows typing was still
    // running at that point.
    user->release(XK_Control_L);
    ASSERT_TRUE(typing.get());
    ASSERT_GT(std::chrono::steady_clock::now() - started, 150ms)
        << "typing ended before the key was let go of";
    EXPECT_EQ(target->wait_for(text.size()), text);
    // The Ctrl let go of during typing stays up, while Shift, still held, is pressed again.
    EXPECT_FALSE(user->is_down(XK_Control_L));
    EXPECT_TRUE(user->is_down(XK_Shift_L));
}

TEST_F(X11FacilityTest, CapsLockOnTypesTheRightCaseAndStaysOn) {
    user->set_caps_lock(true);
    const std::string text = "abc D\xc3\xa9j\xc3\xa0 \xce\xb1";
    ASSERT_TRUE(facility->write(text));
    EXPECT_EQ(target->wait_for(text.size()), text);
    // Caps Lock does not change what arrives, and it is still on after typing.
    EXPECT_TRUE(user->caps_locked());
}

TEST_F(X11FacilityTest, TheKeyboardMapIsAsItWasAfterTyping) {
    const auto before = user->keymap();
    ASSERT_TRUE(facility->write("\xe2\x82\xac\xc3\xb1\xe2\x9c\x93\xf0\x9f\x98\x80 q"));
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // Polls every 20 ms for up to 2 s, since the keyboard map may be restored after write returns.
    while (user->keymap() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(user->keymap(), before);
}

// No desktop needed: the backend refuses to start without an X11 session.
TEST(X11BackendWithoutASession, RegistrationFailsNamingTheCause) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* error_part;
    };
    // DISPLAY is saved so it can be restored after the cases; an empty saved value is restored as
    // unset.
    std::string saved_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // The cases are no DISPLAY, an empty DISPLAY with WAYLAND_DISPLAY set, and a display that
    // cannot be opened. Each must name its cause in the add_hotkey error.
    for (const Case& c :
         {Case{nullptr, nullptr, "DISPLAY is not set"}, Case{"", "wayland-0", "Wayland session"},
          Case{":4093", nullptr, "cannot open the X11 display \":4093\""}}) {
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        KeyboardFacilityCore facility(make_platform_key_backend());
        auto added = facility.add_hotkey("ctrl+windows+h", [] {});
        ASSERT_FALSE(added);
        EXPECT_THAT(added.error(), ::testing::HasSubstr(c.error_part));
    }
    // WAYLAND_DISPLAY is left unset, whatever its value was before.
    unsetenv("WAYLAND_DISPLAY");
    saved_display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", saved_display.c_str(), 1);
}

}  // namespace
