/*
 * Tests the hotkey rules with no desktop involved. parse_hotkey turns text into a pattern of key
 * slots or into an error. HeldKeys tracks which keys are down, seen either from the user's side or
 * from the desktop's side. hotkey_fires decides, for one event and the held set after it, whether
 * the pattern fires. The matching cases pass each event to HeldKeys::apply before asking
 * hotkey_fires, so every decision sees that event already counted among the held keys.
 */
#include "hotkey_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Codes start at 1 so that each one indexes the table in key() directly: CtrlL is 1, SuperL 3, H
// 5, Shift 6 and A 7, and index 0 is never used.
enum : std::uint32_t { CtrlL = 1, CtrlR, SuperL, SuperR, H, Shift, A };

KeyEvent key(std::uint32_t code, bool down, KeyOrigin origin = KeyOrigin::User) {
    // Indexed by code, so Shift (6) and A (7) both map to KeyId::Other and only the Ctrl, Super
    // and H codes get their own ids.
    static constexpr KeyId ids[] = {KeyId::Other,     KeyId::ControlLeft, KeyId::ControlRight,
                                    KeyId::SuperLeft, KeyId::SuperRight,  KeyId::H,
                                    KeyId::Other,     KeyId::Other};
    // The fourth field is true for every code except H and A. Origin defaults to User, so down()
    // and up() build ordinary user events.
    return {code, ids[code], down, code != H && code != A, origin};
}
KeyEvent down(std::uint32_t code) {
    return key(code, true);
}
KeyEvent up(std::uint32_t code) {
    return key(code, false);
}

struct MatchCase {
    const char* name;
    const char* hotkey;
    std::vector<KeyEvent> events;
    // How many events in the sequence should make hotkey_fires return true.
    int fires;
};

class HotkeyMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HotkeyMatching, FiresOnExactlyTheRightKeyDowns) {
    const MatchCase& c = GetParam();
    auto pattern = parse_hotkey(c.hotkey);
    ASSERT_TRUE(pattern) << pattern.error();
    // The User view: in the last cases below, synthesized releases leave keys held and unseen
    // releases let them go.
    HeldKeys held(HeldKeys::View::User);
    int fires = 0;
    for (const auto& event : c.events) {
        held.apply(event);
        // Asked after apply, so the event itself is already held. In CtrlSuperH, for example, the
        // H down makes the held set exactly {CtrlL, SuperL, H} and fires once.
        if (hotkey_fires(*pattern, event, held)) ++fires;
    }
    EXPECT_EQ(fires, c.fires);
}

const char* const kHotkey = "ctrl+windows+h";

// Every key-down that leaves exactly the pattern's keys held fires, whichever key came last and
// whichever side a modifier is on. ModifierRepeat fires again on a repeated CtrlL, and AutoRepeat
// counts 4 for four H downs. An extra held key blocks firing, as in ExtraKeyHeld and BothControls,
// and key-ups never fire, so releasing A leaves LettingGoOfTheExtraKeyIsAKeyUp at 0. In OnlyH the
// CtrlL down with H held is not exact, so only the two H downs count.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HotkeyMatching,
    ::testing::Values(
        MatchCase{"CtrlSuperH", kHotkey, {down(CtrlL), down(SuperL), down(H)}, 1},
        MatchCase{"HSuperCtrl", kHotkey, {down(H), down(SuperL), down(CtrlL)}, 1},
        MatchCase{"SuperHCtrl", kHotkey, {down(SuperL), down(H), down(CtrlL)}, 1},
        MatchCase{"RightKeys", kHotkey, {down(CtrlR), down(SuperR), down(H)}, 1},
        MatchCase{"MixedSides", kHotkey, {down(SuperR), down(CtrlL), down(H)}, 1},
        MatchCase{"ExtraKeyHeld", kHotkey, {down(Shift), down(CtrlL), down(SuperL), down(H)}, 0},
        MatchCase{"ExtraKeyPressedLast", kHotkey, {down(CtrlL), down(SuperL), down(H), down(A)}, 1},
        MatchCase{"ExtraKeyReleasedBefore", kHotkey, {down(A), up(A), down(CtrlL), down(SuperL), down(H)}, 1},
        MatchCase{"LettingGoOfTheExtraKeyIsAKeyUp",
                  kHotkey,
                  {down(A), down(CtrlL), down(SuperL), down(H), up(A)},
                  0},
        MatchCase{"BothControls", kHotkey, {down(CtrlL), down(CtrlR), down(SuperL), down(H)}, 0},
        MatchCase{"KeyUpsNeverFire",
                  kHotkey,
                  {down(CtrlL), down(SuperL), down(H), down(A), up(A), up(H), up(SuperL), up(CtrlL)},
                  1},
        MatchCase{"AutoRepeat", kHotkey, {down(CtrlL), down(SuperL), down(H), down(H), down(H), down(H)}, 4},
        MatchCase{"ModifierRepeat", kHotkey, {down(CtrlL), down(SuperL), down(H), down(CtrlL)}, 2},
        MatchCase{"HPressedAgain", kHotkey, {down(CtrlL), down(SuperL), down(H), up(H), down(H)}, 2},
        MatchCase{"NoSuper", kHotkey, {down(CtrlL), down(H)}, 0},
        MatchCase{"OnlyH", "h", {down(H), down(CtrlL), up(CtrlL), down(H)}, 2},
        MatchCase{"LeftCtrlOnly", "left ctrl+windows+h", {down(CtrlR), down(SuperL), down(H)}, 0},
        MatchCase{"OurOwnKeyDownNeverFires",
                  kHotkey,
                  {down(SuperL), down(H), key(CtrlL, true, KeyOrigin::Synthesized)},
                  0},
        MatchCase{"AnUnseenReleaseLetsGoOfTheKey",
                  kHotkey,
                  {down(CtrlL), down(SuperL), key(CtrlL, false, KeyOrigin::UserUnseen), down(H)},
                  0},
        MatchCase{"AReleaseSeenTwiceIsOneRelease",
                  kHotkey,
                  {down(CtrlL), down(SuperL), up(CtrlL), key(CtrlL, false, KeyOrigin::UserUnseen),
                   down(CtrlL), down(H)},
                  1},
        // Typing releases the user's keys and presses the modifiers again; the user still holds them.
        MatchCase{"OurOwnReleasesLeaveTheUsersKeysHeld",
                  kHotkey,
                  {down(CtrlL), down(SuperL), key(CtrlL, false, KeyOrigin::Synthesized),
                   key(SuperL, false, KeyOrigin::Synthesized), down(H)},
                  1}),
    [](const ::testing::TestParamInfo<MatchCase>& c) { return std::string(c.param.name); });

// What typing must release: what the desktop holds, which our own events change.
TEST(HeldKeys, TheDesktopViewFollowsOurOwnEventsAndNotUnseenReleases) {
    // The Desktop view starts with CtrlL, Shift and A held. The synthesized Shift release removes
    // Shift, the unseen release of A is ignored so A stays, and the synthesized SuperL press adds
    // SuperL.
    HeldKeys desktop(HeldKeys::View::Desktop);
    for (const auto& event :
         {down(CtrlL), down(Shift), down(A), key(Shift, false, KeyOrigin::Synthesized),
          key(A, false, KeyOrigin::UserUnseen), key(SuperL, true, KeyOrigin::Synthesized)}) {
        desktop.apply(event);
    }
    std::vector<std::uint32_t> held;
    for (const auto& [code, event] : desktop.keys()) held.push_back(code);
    // Keys were pressed in the order CtrlL, A, SuperL, yet the expected list is 1, 3, 7, so keys()
    // is walked in code order.
    EXPECT_EQ(held, (std::vector<std::uint32_t>{CtrlL, SuperL, A}));
}

TEST(ParseHotkey, AcceptsNamesInAnyCaseWithBlanks) {
    for (const char* text : {"ctrl+windows+h", "Ctrl + Windows + H", "control+super+h", "h+win+ctrl"}) {
        auto pattern = parse_hotkey(text);
        ASSERT_TRUE(pattern) << text << ": " << pattern.error();
        // One slot per named key, regardless of case, blanks, synonyms or order.
        EXPECT_EQ(pattern->slots.size(), 3u) << text;
    }
}

TEST(ParseHotkey, RefusesWhatItCannotWatch) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // Refused: an unknown name, empty text, an empty piece between or after '+', and one key named
    // twice, including a side-specific name combined with the plain one.
    for (const Case& c :
         {Case{"ctrl+alt+h", "\"alt\""}, Case{"", "empty key name"}, Case{"ctrl++h", "empty"},
          Case{"ctrl+h+", "empty"}, Case{"ctrl+control+h", "twice"}, Case{"left ctrl+ctrl+h", "twice"}}) {
        auto pattern = parse_hotkey(c.text);
        ASSERT_FALSE(pattern) << c.text;
        EXPECT_NE(pattern.error().find(c.error_part), std::string::npos) << c.text << ": " << pattern.error();
    }
}

}  // namespace
