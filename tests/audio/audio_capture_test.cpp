// The capture layer on a real PulseAudio server (the test desktop's, or a private one where a test
// must kill it): devices, blocking reads, speech through the microphone feed, two instances, and
// termination and server loss under a reader.
#include "audio_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "audio_test_support.h"
#include "test_environment.h"

using namespace audio_test;

namespace {

constexpr int block_frames = 1024;
constexpr std::size_t block_bytes = 2048;
constexpr const char* terminated_text = "Stream closed: its audio capture instance was terminated";

using ReadResult = std::expected<std::vector<std::uint8_t>, std::string>;

// A read that may never return (a server gone wrong) must not hang the test: it runs on a thread of
// its own, which is left behind if it overruns.
std::optional<ReadResult> read_within(const std::shared_ptr<InputStream>& stream,
                                      std::chrono::milliseconds limit) {
    auto result = std::make_shared<std::promise<ReadResult>>();
    auto future = result->get_future();
    std::thread([stream, result] { result->set_value(stream->read(block_frames)); }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// Reads blocks on a thread of its own, as the recording thread does, until told to stop or a read fails.
class Reader {
public:
    explicit Reader(std::shared_ptr<InputStream> stream) : stream_(std::move(stream)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto block = stream_->read(block_frames);
                std::lock_guard lock(mutex_);
                if (!block) {
                    error_ = block.error();
                    failed_at_ = Clock::now();
                    break;
                }
                sizes_ok_ = sizes_ok_ && block->size() == block_bytes;
                samples_.insert(samples_.end(), block->begin(), block->end());
                ++blocks_;
            }
            done_ = true;
        });
    }
    ~Reader() { finish(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool wait_for_blocks(int count, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (blocks() < count && !done_) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return blocks() >= count;
    }
    bool wait_until_done(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (!done_) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    int blocks() {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    std::optional<std::string> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    Clock::time_point failed_at() {
        std::lock_guard lock(mutex_);
        return failed_at_;
    }
    bool sizes_ok() {
        std::lock_guard lock(mutex_);
        return sizes_ok_;
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return pcm16_to_float(samples_);
    }

private:
    std::shared_ptr<InputStream> stream_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    int blocks_ = 0;
    bool sizes_ok_ = true;
    std::vector<std::uint8_t> samples_;
    std::optional<std::string> error_;
    Clock::time_point failed_at_;
    std::thread thread_;
};

std::unique_ptr<AudioCaptureInstance> new_instance() {
    auto created = create_audio_capture_instance();
    if (!created) throw std::runtime_error("no audio capture instance: " + created.error());
    return std::move(*created);
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DESKTOP();
        instance = new_instance();
        auto device = default_capture_device(*instance);
        ASSERT_TRUE(device.has_value()) << "no capture device named \"default\"";
        device_index = *device;
    }

    std::shared_ptr<InputStream> open(AudioCaptureInstance& on) {
        auto stream = on.open_input({.device_index = device_index});
        if (!stream) throw std::runtime_error("open failed: " + stream.error());
        return *stream;
    }

    std::unique_ptr<AudioCaptureInstance> instance;
    int device_index = 0;
};

TEST_F(CaptureTest, DeviceRecordsDescribeEachIndex) {
    auto count = instance->device_count();
    ASSERT_TRUE(count.has_value()) << count.error();
    ASSERT_GT(*count, 0);
    for (int index = 0; index < *count; ++index) {
        auto device = instance->device_info(index);
        ASSERT_TRUE(device.has_value()) << device.error();
        EXPECT_EQ(device->index, index);
        EXPECT_FALSE(device->name.empty());
        EXPECT_GE(device->maxInputChannels, 0);
        EXPECT_GT(device->defaultSampleRate, 0);
    }
    auto microphone = *instance->device_info(device_index);
    EXPECT_GT(microphone.maxInputChannels, 0);
    EXPECT_GT(microphone.defaultHighInputLatency, 0);
    for (int bad : {-2, -1, *count, *count + 99}) {
        auto device = instance->device_info(bad);
        ASSERT_FALSE(device.has_value()) << bad;
        EXPECT_EQ(device.error(), "Invalid device") << bad;
    }
}

TEST_F(CaptureTest, ReadsReturnFullBlocksAtRealTimePace) {
    auto stream = open(*instance);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(stream->read(block_frames).has_value());  // past any start-up backlog
    constexpr int blocks = 86;                                // 1.997 s of sound
    auto start = Clock::now();
    for (int i = 0; i < blocks; ++i) {
        auto block = stream->read(block_frames);
        ASSERT_TRUE(block.has_value()) << block.error();
        ASSERT_EQ(block->size(), block_bytes);
    }
    double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.75);
    EXPECT_LT(elapsed, 2.25);
    EXPECT_TRUE(stream->stop().has_value());
    EXPECT_TRUE(stream->close().has_value());
}

// Speech played into the microphone feed comes back sample for sample in what was captured.
TEST_F(CaptureTest, SpeechPlayedIntoTheMicrophoneIsCaptured) {
    TemporaryDirectory temporary;
    ASSERT_EQ(run({"espeak-ng", "-w", "voice.wav", "testing one two three"}), 0);
    ASSERT_EQ(run({"sox", "voice.wav", "-r", "44100", "-c", "1", "-b", "16", "speech.wav"}), 0);
    auto speech = read_samples("speech.wav");
    ASSERT_GT(speech.size(), 22050u);

    auto stream = open(*instance);
    Reader reader(stream);
    ASSERT_TRUE(reader.wait_for_blocks(5, 5000ms));
    ASSERT_EQ(run({"paplay", "-d", "micfeed", "speech.wav"}), 0);
    int after = reader.blocks() + 15;  // a third of a second more
    ASSERT_TRUE(reader.wait_for_blocks(after, 5000ms));
    reader.finish();
    ASSERT_FALSE(reader.error().has_value()) << *reader.error();
    auto captured = reader.samples();

    auto onset = [](const std::vector<float>& samples) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) > 0.02f) return static_cast<long>(i);
        }
        return -1L;
    };
    long captured_onset = onset(captured);
    long speech_onset = onset(speech);
    ASSERT_GE(captured_onset, 0) << "nothing but silence was captured";
    double best = 0;
    for (long lag = captured_onset - speech_onset - 300; lag <= captured_onset - speech_onset + 300; ++lag) {
        double both = 0, heard = 0, said = 0;
        for (std::size_t i = 0; i < speech.size(); ++i) {
            long at = lag + static_cast<long>(i);
            float sample = at >= 0 && at < static_cast<long>(captured.size())
                               ? captured[static_cast<std::size_t>(at)]
                               : 0.0f;
            both += sample * speech[i];
            heard += sample * sample;
            said += speech[i] * speech[i];
        }
        if (heard > 0) best = std::max(best, both / std::sqrt(heard * said));
    }
    EXPECT_GT(best, 0.95) << "the speech was not found whole in the capture";
}

// Terminating one of two instances leaves the other's stream capturing; the terminated one's own
// stream is closed and its reader told so.
class TwoInstancesTest : public CaptureTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoInstancesTest, TerminatingOneLeavesTheOtherCapturing) {
    auto second = new_instance();
    bool terminate_first = GetParam();
    AudioCaptureInstance& survivor = terminate_first ? *second : *instance;
    AudioCaptureInstance& terminated = terminate_first ? *instance : *second;

    Reader reader(open(survivor));
    auto doomed = open(terminated);
    ASSERT_TRUE(doomed->read(block_frames).has_value());
    ASSERT_TRUE(reader.wait_for_blocks(5, 5000ms));

    terminated.terminate();
    auto after_termination = reader.blocks();
    EXPECT_TRUE(reader.wait_for_blocks(after_termination + 20, 3000ms)) << reader.error().value_or("");
    EXPECT_FALSE(reader.error().has_value()) << *reader.error();
    EXPECT_TRUE(reader.sizes_ok());

    auto read = doomed->read(block_frames);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), terminated_text);
    EXPECT_FALSE(terminated.device_count().has_value());
    EXPECT_TRUE(survivor.device_count().has_value());
}

INSTANTIATE_TEST_SUITE_P(Order, TwoInstancesTest, ::testing::Bool(), [](const auto& tested) {
    return std::string(tested.param ? "FirstTerminated" : "SecondTerminated");
});

// The instance is terminated while a reader blocks in its stream: the reader's next read fails at once
// with a clear text (never a crash, never a loop), and stopping and closing the stream afterwards is
// harmless, as the recording thread does.
TEST_F(CaptureTest, TerminateWithAReaderStopsItAtOnce) {
    auto stream = open(*instance);
    Reader reader(stream);
    ASSERT_TRUE(reader.wait_for_blocks(5, 5000ms));
    instance->terminate();
    auto terminated_at = Clock::now();
    ASSERT_TRUE(reader.wait_until_done(500ms));
    EXPECT_LT(reader.failed_at() - terminated_at, 100ms);
    EXPECT_EQ(reader.error(), terminated_text);
    EXPECT_TRUE(stream->stop().has_value());
    EXPECT_TRUE(stream->close().has_value());

    instance->terminate();
    auto reopened = instance->open_input({.device_index = device_index});
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error(), "The audio capture instance has been terminated");
}

TEST_F(CaptureTest, StreamsLeftOpenAreClosedByTermination) {
    auto first = open(*instance);
    auto second = open(*instance);
    ASSERT_TRUE(first->close().has_value());
    instance.reset();  // destruction terminates
    EXPECT_EQ(first->read(block_frames).error(), "Stream closed");
    EXPECT_EQ(second->read(block_frames).error(), terminated_text);
}

struct OpenCase {
    const char* title;
    std::function<InputStreamParameters(int device, int count)> parameters;
    const char* error;
};

void PrintTo(const OpenCase& tested, std::ostream* out) {
    *out << tested.title;
}

class OpenFailureTest : public CaptureTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailureTest, FailsWithPortAudiosText) {
    int count = *instance->device_count();
    auto stream = instance->open_input(GetParam().parameters(device_index, count));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(
        OpenCase{"IndexMinusOne", [](int, int) { return InputStreamParameters{.device_index = -1}; },
                 "Invalid device"},
        OpenCase{"IndexMinusTwo", [](int, int) { return InputStreamParameters{.device_index = -2}; },
                 "Invalid device"},
        OpenCase{"IndexOfTheCount",
                 [](int, int count) { return InputStreamParameters{.device_index = count}; },
                 "Invalid device"},
        OpenCase{"MissingDevice", [](int, int) { return InputStreamParameters{.device_index = 99}; },
                 "Invalid device"},
        OpenCase{
            "TooManyChannels",
            [](int device, int) { return InputStreamParameters{.channels = 1000, .device_index = device}; },
            "Invalid number of channels"},
        OpenCase{"NoChannels",
                 [](int device, int) { return InputStreamParameters{.channels = 0, .device_index = device}; },
                 "Invalid number of channels"}),
    [](const auto& tested) { return std::string(tested.param.title); });

// An output-only device (an ALSA device that can only play, defined for this test) cannot capture.
TEST(CaptureDevicesTest, OutputOnlyDeviceCannotBeOpenedForInput) {
    REQUIRE_TEST_DESKTOP();
    TemporaryDirectory home;
    std::ofstream(home.path() / ".asoundrc") << "pcm.speakeronly { type asym playback.pcm \"pulse\" }\n";
    ScopedEnvironment alsa_home("HOME", home.path().string());
    auto instance = new_instance();
    std::optional<int> output_only;
    for (int index = 0; index < *instance->device_count(); ++index) {
        auto device = *instance->device_info(index);
        if (device.maxInputChannels == 0 && device.maxOutputChannels > 0) output_only = index;
    }
    ASSERT_TRUE(output_only.has_value()) << "the output-only device was not listed";
    auto stream = instance->open_input({.device_index = *output_only});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "Invalid number of channels");
}

// The sound server goes away under a capture (a private daemon, stopped by its PID): the reads fail
// with PortAudio's text and go on failing at once; stop and close still return. Over shared memory,
// libpulse deadlocks inside the read; the layer gives the stream up after its time limit instead.
struct ServerLossCase {
    const char* title;
    bool shared_memory;
    double failure_within;  // seconds
};

void PrintTo(const ServerLossCase& tested, std::ostream* out) {
    *out << tested.title;
}

class ServerLossTest : public ::testing::TestWithParam<ServerLossCase> {};

TEST_P(ServerLossTest, ReadAfterTheServerIsGoneFails) {
    REQUIRE_TEST_DESKTOP();
    PrivatePulseServer server(GetParam().shared_memory);
    ScopedEnvironment address("PULSE_SERVER", server.server());
    auto instance = new_instance();
    auto opened = open_default_capture(*instance);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto stream = *opened;
    for (int i = 0; i < 3; ++i) {
        auto block = read_within(stream, 8000ms);
        ASSERT_TRUE(block.has_value()) << "read did not return";
        ASSERT_TRUE(block->has_value()) << block->error();
    }

    server.kill();
    auto killed_at = Clock::now();
    std::optional<std::string> error;
    for (int i = 0; i < 20 && !error; ++i) {  // what was buffered before the kill may still come
        auto block = read_within(stream, 8000ms);
        ASSERT_TRUE(block.has_value()) << "read did not return after the server died";
        if (!block->has_value()) error = block->error();
    }
    ASSERT_TRUE(error.has_value()) << "reads went on after the server died";
    EXPECT_LT(seconds_since(killed_at), GetParam().failure_within) << *error;
    EXPECT_FALSE(error->empty());
    for (int i = 0; i < 3; ++i) {
        auto again = read_within(stream, 200ms);
        ASSERT_TRUE(again.has_value()) << "a later read did not return at once";
        EXPECT_FALSE(again->has_value());
    }

    auto closed = std::async(std::launch::async, [&] {
        (void)stream->stop();
        return stream->close();
    });
    EXPECT_EQ(closed.wait_for(2000ms), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLossTest,
                         ::testing::Values(ServerLossCase{"WithoutSharedMemory", false, 0.5},
                                           ServerLossCase{"WithSharedMemory", true, 6.0}),
                         [](const auto& tested) { return std::string(tested.param.title); });

// A sound server that hangs (stopped by a signal) under a capture: the read is given up after the
// layer's time limit. Once the server answers again, the stuck call returns and the layer lets go of
// the stream, so that PortAudio is terminated for real: an instance made afterwards in this process
// lists the devices as they are then (with no server, no "default" device), not as they were.
TEST(ServerHangTest, AnInstanceMadeAfterAGivenUpStreamSeesTheDevicesAsTheyAre) {
    REQUIRE_TEST_DESKTOP();
    TemporaryDirectory temporary;
    {
        // Without shared memory: a server killed under a held shared block would deadlock libpulse.
        PrivatePulseServer server(/*shared_memory=*/false);
        ScopedEnvironment address("PULSE_SERVER", server.server());
        auto instance = new_instance();
        auto opened = open_default_capture(*instance);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto stream = *opened;
        for (int i = 0; i < 3; ++i) {
            auto block = read_within(stream, 8000ms);
            ASSERT_TRUE(block.has_value() && block->has_value()) << "no capture before the hang";
        }

        server.signal(SIGSTOP);
        auto given_up = read_within(stream, 15000ms);
        ASSERT_TRUE(given_up.has_value()) << "the read was not given up";
        ASSERT_FALSE(given_up->has_value()) << "a read succeeded from a stopped server";
        instance->terminate();
        server.signal(SIGCONT);
        server.kill();
    }

    ScopedEnvironment no_server("PULSE_SERVER", "unix:" + (temporary.path() / "nothing").string());
    bool fresh = false;
    for (auto deadline = Clock::now() + 15s; !fresh && Clock::now() < deadline;) {
        auto instance = new_instance();
        fresh = !default_capture_device(*instance).has_value();
        instance->terminate();
        if (!fresh) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(fresh) << "PortAudio still lists the devices of a server that has gone";
}

// PortAudio's probing of ALSA and JACK prints nothing on standard error, with a server and without one.
class QuietTest : public ::testing::TestWithParam<bool> {};

TEST_P(QuietTest, NothingOnStandardError) {
    REQUIRE_TEST_DESKTOP();
    TemporaryDirectory temporary;
    std::optional<ScopedEnvironment> no_server;
    if (!GetParam()) no_server.emplace("PULSE_SERVER", "unix:" + (temporary.path() / "nothing").string());

    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    FILE* sink = std::fopen("stderr.txt", "w");
    ::dup2(::fileno(sink), STDERR_FILENO);
    {
        auto instance = create_audio_capture_instance();
        if (instance) {
            int count = (*instance)->device_count().value_or(0);
            for (int index = 0; index < count; ++index) (void)(*instance)->device_info(index);
            if (auto device = default_capture_device(**instance)) {
                if (auto stream = (*instance)->open_input({.device_index = *device}))
                    (void)(*stream)->read(block_frames);
            }
            (void)(*instance)->open_input({.device_index = count});
        }
    }
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(sink);
    std::stringstream printed;
    printed << std::ifstream("stderr.txt").rdbuf();
    EXPECT_EQ(printed.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, QuietTest, ::testing::Bool(), [](const auto& tested) {
    return std::string(tested.param ? "WithServer" : "WithoutServer");
});

}  // namespace
