// The capture layer when memory runs out, on a real PulseAudio server: an allocation made to fail at
// each step of opening a stream, and on a stream's worker thread during a read. Whatever fails comes
// back as the call's error; nothing escapes a thread, and no stream is left open behind the error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "allocation_failure.h"
#include "audio_capture.h"
#include "audio_manager.h"
#include "audio_test_support.h"
#include "test_environment.h"

using namespace audio_test;

namespace {

constexpr int block_frames = 1024;

std::unique_ptr<AudioCaptureInstance> new_instance() {
    auto created = create_audio_capture_instance();
    if (!created) throw std::runtime_error("no audio capture instance: " + created.error());
    return std::move(*created);
}

// The recording streams that the server holds for its clients.
int server_capture_streams(const TemporaryDirectory& directory) {
    const auto listing = directory.path() / "source-outputs.txt";
    if (run({"sh", "-c", "pactl list short source-outputs > '" + listing.string() + "'"}) != 0) return -1;
    std::ifstream in(listing);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += !line.empty();
    return lines;
}

TEST(MemoryFailureTest, AFailedAllocationInTheStreamsWorkerFailsThatReadOnly) {
    REQUIRE_TEST_DESKTOP();
    auto instance = new_instance();
    auto opened = open_default_capture(*instance);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto stream = *opened;

    // The worker thread makes its sample buffer at the first read.
    fail_allocation(1, Where::OtherThreads);
    auto failed = stream->read(block_frames);
    stop_failing();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Insufficient memory");

    auto next = stream->read(block_frames);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->size(), 2u * block_frames);
    EXPECT_TRUE(stream->close().has_value());
}

// Each allocation of a read, on the reading thread, made to fail in turn: that read fails, or reads
// on, and the next one reads a whole block.
TEST(MemoryFailureTest, AFailedAllocationInTheReadingThreadFailsThatReadOnly) {
    REQUIRE_TEST_DESKTOP();
    auto instance = new_instance();
    auto opened = open_default_capture(*instance);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto stream = *opened;

    int failures = 0;
    for (int nth = 1; nth < 100; ++nth) {
        std::optional<std::expected<std::vector<std::uint8_t>, std::string>> block;
        fail_allocation(nth, Where::ThisThread);
        try {
            block = stream->read(block_frames);
        } catch (const std::exception& error) {
            stop_failing();
            FAIL() << "allocation " << nth << ": the read threw " << error.what();
        }
        const bool failed_here = allocation_failed();
        stop_failing();
        if (!failed_here) break;
        ++failures;
        if (!block->has_value()) {
            EXPECT_EQ(block->error(), "Insufficient memory") << "allocation " << nth;
        }
        auto next = stream->read(block_frames);
        ASSERT_TRUE(next.has_value()) << "allocation " << nth << ": " << next.error();
        EXPECT_EQ(next->size(), 2u * block_frames);
    }
    EXPECT_GT(failures, 0) << "a read allocated nothing";
}

// Every allocation that opening a stream makes, one after the other, is made to fail.
TEST(MemoryFailureTest, OpeningAStreamFailsWholeAtEachAllocation) {
    REQUIRE_TEST_DESKTOP();
    TemporaryDirectory directory;
    PrivatePulseServer server(/*shared_memory=*/false);
    ScopedEnvironment address("PULSE_SERVER", server.server());
    auto instance = new_instance();
    auto device = default_capture_device(*instance);
    ASSERT_TRUE(device.has_value());
    // The server's own loopback records too.
    const int streams_before = server_capture_streams(directory);
    ASSERT_GE(streams_before, 0);

    int failures = 0;
    for (int nth = 1; nth < 100; ++nth) {
        std::expected<std::shared_ptr<InputStream>, std::string> opened = std::unexpected("not tried");
        fail_allocation(nth, Where::ThisThread);
        try {
            opened = instance->open_input({.device_index = *device});
        } catch (const std::exception& error) {
            stop_failing();
            FAIL() << "allocation " << nth << ": the open threw " << error.what();
        }
        const bool failed_here = allocation_failed();
        stop_failing();
        if (!failed_here) {
            ASSERT_TRUE(opened.has_value()) << opened.error();
            break;
        }
        ++failures;
        if (opened) {
            // The failure was absorbed on the way: the stream must work.
            auto block = (*opened)->read(block_frames);
            EXPECT_TRUE(block.has_value()) << "allocation " << nth << ": " << block.error();
            continue;
        }
        EXPECT_FALSE(opened.error().empty());
        bool released = false;
        for (auto deadline = Clock::now() + 5s; !released && Clock::now() < deadline;) {
            released = server_capture_streams(directory) == streams_before;
            if (!released) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(released) << "allocation " << nth << " failed (" << opened.error()
                              << ") and the stream was left open";
    }
    EXPECT_GT(failures, 0) << "opening a stream allocated nothing";
}

// Each allocation of playing a cue made to fail in turn: the cue player writes its one line, or plays
// on, and never throws at its caller.
TEST(MemoryFailureTest, TheCuePlayerReportsAFailedAllocationInOneLine) {
    REQUIRE_TEST_DESKTOP();
    AudioManager cues(RESOURCES_DIR, create_platform_sound_player());
    const std::string line_start = "error playing start sound: ";
    int failures = 0;
    for (int nth = 1; nth < 300; ++nth) {
        ::testing::internal::CaptureStdout();
        fail_allocation(nth, Where::ThisThread);
        std::string thrown;
        try {
            cues.play_sound("start");
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        const bool failed_here = allocation_failed();
        stop_failing();
        const std::string output = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(thrown, "") << "allocation " << nth << ": the cue player threw";
        if (!failed_here) {
            EXPECT_EQ(output, "");
            break;
        }
        ++failures;
        if (output.empty()) continue;  // the failure was absorbed on the way
        EXPECT_TRUE(output.starts_with(line_start) && output.ends_with("\n") &&
                    output.find('\n') == output.size() - 1)
            << "allocation " << nth << ": " << output;
    }
    EXPECT_GT(failures, 0) << "playing a cue allocated nothing";
}

}  // namespace
