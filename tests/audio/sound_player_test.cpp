// The PortAudio sound player and the cue player over it, on the test desktop's PulseAudio server:
// what is played is heard whole on the speaker's monitor, and the failures carry the libraries' texts.
#include "sound_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_manager.h"
#include "audio_test_support.h"
#include "test_environment.h"

using namespace audio_test;
namespace fs = std::filesystem;

namespace {

std::vector<float> tone(double seconds, double frequency = 440.0, int rate = 44100) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
    }
    return samples;
}

double duration_of(const fs::path& file) {
    int rate = 0;
    auto samples = read_samples(file, &rate);
    return static_cast<double>(samples.size()) / rate;
}

class SoundPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TEST_DESKTOP(); }

    TemporaryDirectory temporary;
    std::unique_ptr<SoundPlayer> player = create_platform_sound_player();
};

// Listens on a sink's monitor for the life of the object.
class SinkRecording {
public:
    SinkRecording(const std::string& monitor, fs::path file)
        : file_(std::move(file)),
          parec_({"parec", "-d", monitor, "--raw", "--format=s16le", "--rate=44100", "--channels=1",
                  "--latency-msec=20"},
                 file_.string()) {}

    bool wait_until_listening() {
        auto deadline = Clock::now() + 8s;
        while (!fs::exists(file_) || fs::file_size(file_) == 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<float> stop() {
        parec_.stop();
        std::ifstream input(file_, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(input)),
                                        std::istreambuf_iterator<char>());
        return pcm16_to_float(bytes);
    }

private:
    fs::path file_;
    ChildProcess parec_;
};

// The time from the first to the last sample that was not silence.
double heard_seconds(const std::vector<float>& samples) {
    std::optional<std::size_t> first;
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.05f) {
            if (!first) first = i;
            last = i;
        }
    }
    return first ? static_cast<double>(last - *first) / 44100.0 : 0.0;
}

// PortAudio's stop drops what is still buffered: without care the last 40-60 ms are never heard, and
// the call returns before the sound has ended. Played on a server of its own, whose only sink is the
// default one, so that no other test's sound mixes in.
TEST_F(SoundPlayerTest, PlaysTheWholeSoundAndReturnsAfterIt) {
    write_wav("tone.wav", tone(0.3));
    write_wav("click.wav", std::vector<float>(441, 0.0f));
    PrivatePulseServer server;
    ScopedEnvironment address("PULSE_SERVER", server.server());
    ASSERT_TRUE(player->play("click.wav").has_value());  // the first sound lists the devices
    SinkRecording sink("micfeed.monitor", temporary.path() / "heard.raw");
    ASSERT_TRUE(sink.wait_until_listening());

    auto start = Clock::now();
    auto played = player->play("tone.wav");
    double elapsed = seconds_since(start);
    ASSERT_TRUE(played.has_value()) << played.error();
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 1.3);

    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(heard_seconds(sink.stop()), 0.3, 0.01);
}

class CueFileTest : public SoundPlayerTest, public ::testing::WithParamInterface<const char*> {};

// Past the first sound (which lists the devices), a cue holds its caller for its own length and
// little more.
TEST_P(CueFileTest, PlaysForTheFilesLength) {
    fs::path cue = fs::path(RESOURCES_DIR) / GetParam();
    double length = duration_of(cue);
    ASSERT_TRUE(player->play(cue).has_value());
    auto start = Clock::now();
    auto played = player->play(cue);
    double elapsed = seconds_since(start);
    ASSERT_TRUE(played.has_value()) << played.error();
    EXPECT_GE(elapsed, length);
    EXPECT_LT(elapsed, length + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Resources, CueFileTest, ::testing::Values("start.wav", "stop.wav"),
                         [](const auto& tested) {
                             return std::string(tested.param[2] == 'a' ? "Start" : "Stop");
                         });

TEST_F(SoundPlayerTest, SoundWithoutFramesPlaysNothing) {
    write_wav("empty.wav", {});
    auto start = Clock::now();
    EXPECT_TRUE(player->play("empty.wav").has_value());
    EXPECT_LT(seconds_since(start), 0.2);
}

struct BadFileCase {
    const char* title;
    std::function<void(const fs::path&)> make;
    const char* error;
};

void PrintTo(const BadFileCase& tested, std::ostream* out) {
    *out << tested.title;
}

class BadFileTest : public SoundPlayerTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, FailsWithLibsndfilesText) {
    fs::path file = temporary.path() / "cue.wav";
    GetParam().make(file);
    auto played = player->play(file);
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileTest,
    ::testing::Values(
        BadFileCase{"Text", [](const fs::path& file) { std::ofstream(file) << "not a sound\n"; },
                    "Format not recognised."},
        BadFileCase{"Empty", [](const fs::path& file) { std::ofstream{file}; }, "Format not recognised."},
        BadFileCase{"Folder", [](const fs::path& file) { fs::create_directory(file); },
                    "Format not recognised."},
        BadFileCase{"Missing", [](const fs::path&) {}, "System error : No such file or directory."}),
    [](const auto& tested) { return std::string(tested.param.title); });

// With the sound server out of reach PortAudio finds no output device at all.
TEST_F(SoundPlayerTest, NoOutputDeviceIsAPlaybackFailure) {
    write_wav("tone.wav", tone(0.1));
    ScopedEnvironment no_server("PULSE_SERVER", "unix:" + (temporary.path() / "nothing").string());
    auto played = player->play("tone.wav");
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error(), "Device unavailable");
}

// The cue player's lines for cues that cannot be played, over the real player.
TEST_F(SoundPlayerTest, CuePlayerReportsWhatCannotBePlayed) {
    fs::path cues = temporary.path() / "cues";
    fs::create_directory(cues);
    std::ofstream(cues / "start.wav") << "not a sound\n";
    fs::create_directory(cues / "stop.wav");
    AudioManager manager(cues, create_platform_sound_player());

    ::testing::internal::CaptureStdout();
    manager.play_sound("start");
    manager.play_sound("stop");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error playing start sound: Format not recognised.\n"
              "error playing stop sound: Format not recognised.\n");
}

TEST_F(SoundPlayerTest, CuePlayerPlaysACueAndReportsOneGoneSinceConstruction) {
    fs::path cues = temporary.path() / "cues";
    fs::create_directory(cues);
    fs::copy_file(fs::path(RESOURCES_DIR) / "start.wav", cues / "start.wav");
    fs::copy_file(fs::path(RESOURCES_DIR) / "stop.wav", cues / "stop.wav");
    AudioManager manager(cues, create_platform_sound_player());
    fs::remove(cues / "stop.wav");

    ::testing::internal::CaptureStdout();
    auto start = Clock::now();
    manager.play_sound("start");
    double elapsed = seconds_since(start);
    manager.play_sound("stop");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error playing stop sound: System error : No such file or directory.\n");
    EXPECT_GE(elapsed, duration_of(fs::path(RESOURCES_DIR) / "start.wav"));
}

}  // namespace
