// The Windows cue player (PlaySoundW) under wine, sounding through the test desktop's PulseAudio.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sound_player.h"
#include "wine_test.h"

namespace {

using Clock = std::chrono::steady_clock;

void put_le(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit mono PCM WAV file with a 440 Hz tone of the given length.
void write_tone(const std::filesystem::path& file, double seconds) {
    constexpr std::uint32_t rate = 44100;
    auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(file, std::ios::binary);
    out.write("RIFF", 4);
    put_le(out, 36 + frames * 2, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // one channel
    put_le(out, rate, 4);
    put_le(out, rate * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.write("data", 4);
    put_le(out, frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
        put_le(out, static_cast<std::uint16_t>(sample), 2);
    }
}

class Win32SoundPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_WINE_DESKTOP();
        // A folder name outside ASCII: a path passed on as UTF-8 bytes would not be found. (wine's winmm
        // converts file names to the ANSI code page, so a name outside it, such as "✓", cannot be
        // played there; Windows keeps them whole.)
        directory_ = std::filesystem::temp_directory_path() /
                     (L"cue \u00fc\u00e9 " + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    std::filesystem::path directory_;
};

TEST_F(Win32SoundPlayerTest, ReturnsOnlyAfterTheWholeSound) {
    auto tone = directory_ / "tone.wav";
    write_tone(tone, 1.0);
    auto player = create_platform_sound_player();
    auto start = Clock::now();
    auto played = player->play(tone);
    auto elapsed = Clock::now() - start;
    ASSERT_TRUE(played.has_value()) << played.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(Win32SoundPlayerTest, AFileThatIsNoSoundIsAFailureWithAText) {
    auto junk = directory_ / "junk.wav";
    std::ofstream(junk, std::ios::binary) << "this is no RIFF file";
    auto played = create_platform_sound_player()->play(junk);
    ASSERT_FALSE(played.has_value());
    EXPECT_FALSE(played.error().empty());
}

}  // namespace
