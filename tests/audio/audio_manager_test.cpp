// The cue player's lookup and its lines on standard output, over a fake sound player.
#include "audio_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio_test_support.h"
#include "test_environment.h"

namespace fs = std::filesystem;

namespace {

// The fixture and every FakePlayer it makes hold the same PlayLog, so a test can still read what
// was played after the AudioManager has taken ownership of the player.
struct PlayLog {
    std::vector<fs::path> played;
    std::string failure;  // returned by every play when not empty
};

class FakePlayer final : public SoundPlayer {
public:
    explicit FakePlayer(std::shared_ptr<PlayLog> log) : log_(std::move(log)) {}
    // Records the path before choosing the result, so a play that fails still shows up in
    // `played`.
    std::expected<void, std::string> play(const fs::path& file) override {
        log_->played.push_back(file);
        if (!log_->failure.empty()) return std::unexpected(log_->failure);
        return {};
    }

private:
    std::shared_ptr<PlayLog> log_;
};

enum class Kind { File, Folder, BrokenLink };

struct Entry {
    std::string name;
    Kind kind = Kind::File;
};

// A File gets the four bytes "RIFF", a Folder is an empty directory, and a BrokenLink points at
// "nowhere" inside the same directory, which is never created, so the link dangles.
void make_entry(const fs::path& directory, const Entry& entry) {
    fs::path path = directory / entry.name;
    switch (entry.kind) {
        case Kind::File:
            std::ofstream(path) << "RIFF";
            break;
        case Kind::Folder:
            fs::create_directory(path);
            break;
        case Kind::BrokenLink:
            fs::create_symlink(directory / "nowhere", path);
            break;
    }
}

class AudioManagerTest : public ::testing::Test {
protected:
    // Ownership of a new fake passes to the manager, while `log` stays shared with the fixture.
    std::unique_ptr<AudioManager> make_manager(const fs::path& directory) {
        return std::make_unique<AudioManager>(directory, std::make_unique<FakePlayer>(log));
    }

    // What play_sound wrote on standard output.
    std::string play(AudioManager& manager, const std::string& name) {
        ::testing::internal::CaptureStdout();
        manager.play_sound(name);
        return ::testing::internal::GetCapturedStdout();
    }

    // Members are initialized in declaration order, so `temporary` must come before `cues`, whose
    // initializer calls temporary.path().
    TemporaryDirectory temporary;
    fs::path cues = temporary.path() / "cues";
    std::shared_ptr<PlayLog> log = std::make_shared<PlayLog>();

    // Every test starts with an empty "cues" folder inside a fresh temporary directory.
    void SetUp() override { fs::create_directory(cues); }
};

struct LookupCase {
    const char* title;
    std::vector<Entry> entries;
    std::vector<std::string> cues;  // the keys expected, in order
};

// Printing only the title makes gtest name the failing case instead of dumping the struct's bytes.
void PrintTo(const LookupCase& tested, std::ostream* out) {
    *out << tested.title;
}

class CueLookupTest : public AudioManagerTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(CueLookupTest, FindsExactlyTheNamedEntries) {
    for (const auto& entry : GetParam().entries) make_entry(cues, entry);
    auto manager = make_manager(cues);
    std::vector<std::string> keys;
    // The keys are collected in iteration order, so the comparison below also checks order: in
    // "Both", "start" must come before "stop".
    for (const auto& [name, path] : manager->sounds) {
        keys.push_back(name);
        // Each key maps to the folder joined with key plus ".wav", e.g. "stop" gives
        // ".../cues/stop.wav".
        EXPECT_EQ(path, (cues / (name + ".wav")).string());
        EXPECT_TRUE(fs::path(path).is_absolute());
    }
    EXPECT_EQ(keys, GetParam().cues);
}

// Only the exact lower-case names "start.wav" and "stop.wav" become cues, and other names, case
// variants and near misses are ignored; a folder or a dangling link with the right name still
// counts, so the lookup goes by name alone. The last argument makes each title the test's name
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Directories, CueLookupTest,
    ::testing::Values(LookupCase{"Both", {{"start.wav"}, {"stop.wav"}, {"other.wav"}}, {"start", "stop"}},
                      LookupCase{"Neither", {{"other.wav"}, {"readme.txt"}}, {}},
                      LookupCase{"LetterCaseDiffers", {{"Start.wav"}, {"STOP.WAV"}, {"start.WAV"}}, {}},
                      LookupCase{"NearMisses",
                                 {{"start"}, {"start.wav.bak"}, {" stop.wav"}, {"stop.wave"}, {"start.mp3"}},
                                 {}},
                      LookupCase{"FolderCountsLikeAFile", {{"stop.wav", Kind::Folder}}, {"stop"}},
                      LookupCase{"BrokenLinkCountsLikeAFile", {{"start.wav", Kind::BrokenLink}}, {"start"}}),
    [](const auto& tested) { return std::string(tested.param.title); });

TEST_F(AudioManagerTest, RelativeDirectoryGivesAbsolutePaths) {
    make_entry(cues, {"start.wav"});
    auto manager = make_manager("cues");  // the test runs inside the temporary directory
    ASSERT_EQ(manager->sounds.count("start"), 1u);
    EXPECT_EQ(manager->sounds.at("start"), (cues / "start.wav").string());
}

// The folder is read once, in the constructor, so a file created afterwards is never found.
TEST_F(AudioManagerTest, FilesAddedAfterConstructionAreNotNoticed) {
    auto manager = make_manager(cues);
    make_entry(cues, {"start.wav"});
    EXPECT_EQ(play(*manager, "start"), "sound start does not exists\n");
    EXPECT_TRUE(log->played.empty());
}

TEST_F(AudioManagerTest, UnknownOrMissingCueWritesOneLineAndPlaysNothing) {
    make_entry(cues, {"start.wav"});
    make_entry(cues, {"stop.wav"});
    make_entry(cues, {"beep.wav"});
    auto manager = make_manager(cues);
    // "beep.wav" exists but is not a cue; the empty name, a name with its extension, a case
    // variant and a trailing space are all unknown, and each writes one line.
    for (std::string name : {"beep", "", "start.wav", "Start", "stop "}) {
        EXPECT_EQ(play(*manager, name), "sound " + name + " does not exists\n");
    }
    EXPECT_TRUE(log->played.empty());
}

TEST_F(AudioManagerTest, PlaysTheStoredPathSilently) {
    make_entry(cues, {"start.wav"});
    make_entry(cues, {"stop.wav"});
    auto manager = make_manager(cues);
    EXPECT_EQ(play(*manager, "stop"), "");
    EXPECT_EQ(play(*manager, "start"), "");
    // Paths reach the player in call order, stop before start.
    EXPECT_EQ(log->played, (std::vector<fs::path>{cues / "stop.wav", cues / "start.wav"}));
}

TEST_F(AudioManagerTest, PlaybackFailureWritesTheErrorLine) {
    make_entry(cues, {"stop.wav"});
    log->failure = "Format not recognised.";
    auto manager = make_manager(cues);
    EXPECT_EQ(play(*manager, "stop"), "error playing stop sound: Format not recognised.\n");
}

// Both a missing path and a regular file must throw runtime_error, and the message must contain
// that path.
TEST_F(AudioManagerTest, DirectoryThatCannotBeListedFailsConstruction) {
    make_entry(temporary.path(), {"plain-file"});
    for (fs::path directory : {temporary.path() / "missing", temporary.path() / "plain-file"}) {
        try {
            make_manager(directory);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "no failure for " << directory;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(directory.string()), std::string::npos) << error.what();
        }
    }
}

TEST_F(AudioManagerTest, NeedsAPlayer) {
    EXPECT_THROW(AudioManager(cues, nullptr), std::runtime_error);
}

// The program's cue player looks beside its executable file, never in the working directory: a copy
// of a small program is started from a folder that holds only "start.wav", with a working directory
// that holds both cues.
TEST_F(AudioManagerTest, DefaultLooksBesideTheRunningExecutable) {
    fs::path program_folder = temporary.path() / "program";
    fs::path working = temporary.path() / "working";
    fs::create_directory(program_folder);
    fs::create_directory(working);
    fs::copy_file(CUE_PLAYER_PROBE, program_folder / "probe");
    make_entry(program_folder, {"start.wav"});
    make_entry(working, {"start.wav"});
    make_entry(working, {"stop.wav"});

    // The working directory holds both cues, so a lookup there would also print a "stop=" line.
    fs::current_path(working);
    fs::path output = temporary.path() / "output.txt";
    // The probe's standard output goes to output.txt; wait() returns an empty optional on timeout,
    // which does not equal 0.
    audio_test::ChildProcess probe({(program_folder / "probe").string()}, output.string());
    ASSERT_EQ(probe.wait(std::chrono::seconds(10)), 0);
    std::stringstream printed;
    printed << std::ifstream(output).rdbuf();
    // Exactly one line is expected: the start cue beside the copied program.
    EXPECT_EQ(printed.str(), "start=" + (program_folder / "start.wav").string() + "\n");
}

}  // namespace
