// The input stream's own rules, over a fake PortAudio stream: what PulseAudio cannot be made to do
// (an input overflow) and closes racing reads from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "portaudio_input_stream.h"

using namespace std::chrono_literals;

namespace {

// Shared between a fake handle and its test, which keeps it after the stream has dropped the handle.
struct FakeLog {
    // The counters and flags are atomic because the reader thread and the closing thread touch
    // them at the same time in the threaded test.
    std::atomic<int> reads{0};
    std::atomic<int> stops{0};
    std::atomic<int> closes{0};
    std::atomic<bool> closed{false};
    // Set either by a read after close or by a close while a read is in progress.
    std::atomic<bool> read_after_close{false};
    std::atomic<bool> read_in_progress{false};
};

class FakeHandle final : public StreamHandle {
public:
    FakeHandle(std::shared_ptr<FakeLog> log, std::deque<PaError> results = {},
               std::chrono::milliseconds read_time = 0ms, PaError stopped = 0)
        : log_(std::move(log)), results_(std::move(results)), read_time_(read_time), stopped_(stopped) {}

    // Fills the first `frames` samples with 1, 2, 3, and so on, then returns the next queued
    // result, or paNoError once the queue is empty.
    PaError read(void* buffer, unsigned long frames) override {
        if (log_->closed) log_->read_after_close = true;
        log_->read_in_progress = true;
        // The delay keeps a read in progress long enough for another thread to close during it.
        std::this_thread::sleep_for(read_time_);
        auto* samples = static_cast<std::int16_t*>(buffer);
        for (unsigned long i = 0; i < frames; ++i) samples[i] = static_cast<std::int16_t>(i + 1);
        ++log_->reads;
        log_->read_in_progress = false;
        if (results_.empty()) return paNoError;
        PaError result = results_.front();
        results_.pop_front();
        return result;
    }
    // Reports the constructor's value until stop() sets it to 1.
    PaError is_stopped() override { return stopped_; }
    PaError stop() override {
        ++log_->stops;
        stopped_ = 1;
        return paNoError;
    }
    PaError close() override {
        // A close while a read is in progress would free the stream under the reader.
        if (log_->read_in_progress) log_->read_after_close = true;
        log_->closed = true;
        ++log_->closes;
        return paNoError;
    }

private:
    std::shared_ptr<FakeLog> log_;
    std::deque<PaError> results_;
    std::chrono::milliseconds read_time_;
    PaError stopped_;
};

class InputStreamTest : public ::testing::Test {
protected:
    // The handle belongs to the stream, and the close callback only counts calls; `this` is
    // captured, so the fixture must outlive the stream.
    std::unique_ptr<PortAudioInputStream> make_stream(std::deque<PaError> results = {},
                                                      std::chrono::milliseconds read_time = 0ms,
                                                      PaError stopped = 0, int channels = 1) {
        return std::make_unique<PortAudioInputStream>(
            std::make_unique<FakeHandle>(log, std::move(results), read_time, stopped), channels,
            [this](PortAudioInputStream&) { ++closed_callbacks; });
    }

    std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
    std::atomic<int> closed_callbacks{0};
};

// 1024 frames times 2 bytes times channels; byte 0 is 1 and byte 1 is 0 (sample 1, little-endian),
// and byte 2 is the low byte of sample 2.
TEST_F(InputStreamTest, ReadReturnsTwoBytesPerSampleInOrder) {
    for (int channels : {1, 2}) {
        auto stream = make_stream({}, 0ms, 0, channels);
        auto block = stream->read(1024);
        ASSERT_TRUE(block.has_value()) << block.error();
        ASSERT_EQ(block->size(), 1024u * 2u * static_cast<unsigned>(channels));
        EXPECT_EQ((*block)[0], 1);  // first sample 1, little-endian
        EXPECT_EQ((*block)[1], 0);
        EXPECT_EQ((*block)[2], 2);
    }
}

// The queue gives success and then an overflow; the third read finds the queue empty and succeeds,
// so the overflow did not close the stream.
TEST_F(InputStreamTest, OverflowFailsThatReadOnlyWithPortAudiosText) {
    auto stream = make_stream({paNoError, paInputOverflowed});
    EXPECT_TRUE(stream->read(1024).has_value());
    auto overflowed = stream->read(1024);
    ASSERT_FALSE(overflowed.has_value());
    EXPECT_EQ(overflowed.error(), "Input overflowed");
    EXPECT_TRUE(stream->read(1024).has_value()) << "the stream stays usable for the caller to stop and close";
}

struct ErrorCase {
    PaError error;
    const char* text;
};

void PrintTo(const ErrorCase& tested, std::ostream* out) {
    *out << tested.text;
}

class ReadErrorTest : public InputStreamTest, public ::testing::WithParamInterface<ErrorCase> {};

// The expected strings are PortAudio's error texts for those codes.
TEST_P(ReadErrorTest, AnyOtherErrorFailsWithPortAudiosText) {
    auto stream = make_stream({GetParam().error});
    auto result = stream->read(1024);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Errors, ReadErrorTest,
                         ::testing::Values(ErrorCase{paUnanticipatedHostError, "Unanticipated host error"},
                                           ErrorCase{paBadStreamPtr, "Invalid stream pointer"},
                                           ErrorCase{paStreamIsStopped, "Stream is stopped"},
                                           ErrorCase{paDeviceUnavailable, "Device unavailable"}));

// Zero and negative counts fail before the handle is reached, so `reads` stays 0.
TEST_F(InputStreamTest, NonPositiveFrameCountFailsWithoutReading) {
    auto stream = make_stream();
    EXPECT_FALSE(stream->read(0).has_value());
    EXPECT_FALSE(stream->read(-5).has_value());
    EXPECT_EQ(log->reads, 0);
}

// stop() calls the handle only while is_stopped() returns 0; the second call sees 1. A stream
// created already stopped adds nothing, so the shared count stays 1.
TEST_F(InputStreamTest, StopStopsOnlyARunningStream) {
    auto running = make_stream();
    EXPECT_TRUE(running->stop().has_value());
    EXPECT_TRUE(running->stop().has_value());
    EXPECT_EQ(log->stops, 1);

    auto stopped = make_stream({}, 0ms, 1);
    EXPECT_TRUE(stopped->stop().has_value());
    EXPECT_EQ(log->stops, 1);
}

// After the first close, a second close and a stop both succeed without touching the handle, and a
// read fails before reaching it.
TEST_F(InputStreamTest, CloseOnceThenEveryCallFailsOrDoesNothing) {
    auto stream = make_stream();
    EXPECT_TRUE(stream->close().has_value());
    EXPECT_TRUE(stream->close().has_value());
    EXPECT_TRUE(stream->stop().has_value());
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(closed_callbacks, 1);
    auto read = stream->read(1024);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Stream closed");
    EXPECT_EQ(log->reads, 0);
}

// close_for_termination closes the handle without the callback, and later reads fail with a longer
// message; a later close() still does not call back.
TEST_F(InputStreamTest, TerminationClosesWithoutCallingBackAndSaysWhy) {
    auto stream = make_stream();
    stream->close_for_termination();
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(closed_callbacks, 0);
    auto read = stream->read(1024);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Stream closed: its audio capture instance was terminated");
    EXPECT_TRUE(stream->stop().has_value());
    EXPECT_TRUE(stream->close().has_value());
    EXPECT_EQ(closed_callbacks, 0);
}

// Destroying a stream that was never closed closes its handle once.
TEST_F(InputStreamTest, DestructionClosesAnOpenHandle) {
    make_stream().reset();
    EXPECT_EQ(log->closes, 1);
}

// A reader loops as the recording thread does, another thread closes the stream under it: the close
// waits for the read in progress, the reader's next read fails at once, and the fake never sees a
// read on a closed stream.
TEST_F(InputStreamTest, CloseFromAnotherThreadStopsAReaderAtOnce) {
    // Each pass gets a fresh log before make_stream reads it, so the counts start again at 0.
    for (bool terminate : {false, true}) {
        log = std::make_shared<FakeLog>();
        auto stream = make_stream({}, 20ms);
        std::atomic<bool> failed{false};
        std::atomic<int> blocks{0};
        std::chrono::steady_clock::time_point failed_at;
        std::thread reader([&] {
            for (;;) {
                auto block = stream->read(1024);
                if (!block) break;
                ++blocks;
            }
            failed_at = std::chrono::steady_clock::now();
            failed = true;
        });
        while (blocks < 3) std::this_thread::sleep_for(1ms);
        auto closed_at = std::chrono::steady_clock::now();
        if (terminate)
            stream->close_for_termination();
        else
            ASSERT_TRUE(stream->close().has_value());
        reader.join();
        EXPECT_TRUE(failed);
        // With 20 ms reads, 200 ms leaves room for the close to wait out one read, but not for the
        // reader to block for long.
        EXPECT_LT(failed_at - closed_at, 200ms);
        EXPECT_FALSE(log->read_after_close);
        EXPECT_EQ(log->closes, 1);
    }
}

}  // namespace
