/*
 * Drives a MainFrame built from injected services through whole dictations. The services are a
 * fake keyboard that records hotkeys and typed text, a fake sound player, and a logging wrapper
 * around either the real audio capture or scripted streams. A loopback transcription service and a
 * thread starter that can be told to fail complete the set. One EventLog, shared by all the fakes,
 * records across threads the order of cues, stream opens and closes, and shutdown steps; tests
 * assert on it together with the captured standard output. Each test runs in a temporary working
 * directory holding the cue files and the icon. TearDown destroys the frame, waits for every
 * started thread to end, and only then removes the directory.
 */
#include "main_frame.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "loopback_service.h"
#include "test_environment.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What happened, in order, across the threads of one test.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Returns the position of the first matching event, or -1 when it is absent. Order checks
    // compare two such positions, and an absent event counts as earliest.
    long index_of(const std::string& event) const {
        auto all = events();
        auto found = std::find(all.begin(), all.end(), event);
        return found == all.end() ? -1 : found - all.begin();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class FakeKeyboard : public KeyboardFacility {
public:
    explicit FakeKeyboard(EventLog& log) : log_(log) {}
    // Registers the callback, replacing any callback already held under the same hotkey text; this
    // never fails.
    std::expected<void, std::string> add_hotkey(const std::string& hotkey,
                                                std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        hotkeys_[hotkey] = std::move(callback);
        return {};
    }
    std::expected<void, RemoveError> remove_hotkey(const std::string& hotkey) override {
        std::lock_guard lock(mutex_);
        // Removing a hotkey that is not registered reports NoSuchHotkey together with that
        // hotkey's text.
        if (hotkeys_.erase(hotkey) == 0)
            return std::unexpected(RemoveError{RemoveError::Kind::NoSuchHotkey, hotkey});
        return {};
    }
    void unhook_all() override {
        std::lock_guard lock(mutex_);
        hotkeys_.clear();
        log_.add("unhook all");
    }
    std::expected<void, std::string> write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        // std::exchange clears write_fault before calling it, so a fault runs at most once. If it
        // throws, this write is not recorded and the lock guard still releases the mutex.
        if (write_fault) std::exchange(write_fault, nullptr)();
        writes_.push_back({std::string(text), Clock::now()});
        return {};
    }
    // The callback is copied under the lock but called outside it. This way a callback that adds
    // or removes hotkeys does not block on mutex_.
    void press() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            // operator[] is only reached after count has found the key, so it inserts nothing.
            if (hotkeys_.count(HotkeyManager::HOTKEY)) callback = hotkeys_[HotkeyManager::HOTKEY];
        }
        if (callback) callback();
    }
    bool registered() {
        std::lock_guard lock(mutex_);
        return hotkeys_.count(HotkeyManager::HOTKEY) == 1;
    }
    std::string typed() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& write : writes_) all += write.text;
        return all;
    }
    struct Write {
        std::string text;
        Clock::time_point at;
    };
    std::vector<Write> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    // Run (and dropped) at the next write, which it may make throw. Set before the write can happen.
    std::function<void()> write_fault;

private:
    EventLog& log_;
    std::mutex mutex_;
    std::map<std::string, std::function<void()>> hotkeys_;
    std::vector<Write> writes_;
};

class FakePlayer : public SoundPlayer {
public:
    explicit FakePlayer(EventLog& log) : log_(log) {}
    std::expected<void, std::string> play(const std::filesystem::path& file) override {
        // Each cue takes 100 ms and then logs "cue " plus the file's stem, so start.wav is logged
        // as "cue start".
        std::this_thread::sleep_for(100ms);  // the length of a cue
        log_.add("cue " + file.stem().string());
        return {};
    }

private:
    EventLog& log_;
};

// Called with "read", "stop" or "close" as the stream is asked for it; may throw.
using StreamFault = std::function<void(std::string_view step)>;

// A stream whose reads are scripted: `good_reads` blocks of a known pattern, then a failure.
class ScriptedStream : public InputStream {
public:
    ScriptedStream(EventLog& log, int good_reads, StreamFault fault)
        : log_(log), good_reads_(good_reads), fault_(std::move(fault)) {}
    // Each read can throw through the fault, sleeps 2 ms, and returns two bytes of 0x11 per frame.
    // With good_reads 7, reads one to seven succeed and every later read fails; a negative
    // good_reads never fails.
    std::expected<std::vector<std::uint8_t>, std::string> read(int frames) override {
        if (fault_) fault_("read");
        std::this_thread::sleep_for(2ms);
        if (good_reads_ >= 0 && reads_ >= good_reads_)
            return std::unexpected(std::string("Input overflowed"));
        // Only successful reads are counted. The counter is atomic because tests read it from
        // their own thread while the recording thread reads the stream.
        ++reads_;
        return std::vector<std::uint8_t>(static_cast<size_t>(frames) * 2, 0x11);
    }
    std::expected<void, std::string> stop() override {
        // Stop and close log their entry before the fault runs, so a throwing stop or close still
        // appears in the log.
        log_.add("stream stopped");
        if (fault_) fault_("stop");
        return {};
    }
    std::expected<void, std::string> close() override {
        log_.add("stream closed");
        if (fault_) fault_("close");
        return {};
    }
    int reads() const { return reads_; }

private:
    EventLog& log_;
    int good_reads_;
    StreamFault fault_;
    std::atomic<int> reads_{0};
};

// Wraps an instance (the real PortAudio one, or none for scripted streams) and logs what the frame asks.
class LoggingCapture : public AudioCaptureInstance {
public:
    LoggingCapture(EventLog& log, std::unique_ptr<AudioCaptureInstance> real, int scripted_good_reads,
                   StreamFault fault)
        : log_(log),
          real_(std::move(real)),
          scripted_good_reads_(scripted_good_reads),
          fault_(std::move(fault)) {}
    void terminate() override {
        log_.add("terminate");
        if (real_) real_->terminate();
    }
    // With no real instance, zero devices are reported.
    std::expected<int, std::string> device_count() override { return real_ ? real_->device_count() : 0; }
    std::expected<DeviceRecord, std::string> device_info(int index) override {
        return real_->device_info(index);
    }
    std::expected<std::shared_ptr<InputStream>, std::string> open_input(
        const InputStreamParameters& p) override {
        // The requested device is logged before opening, so a failed open still appears as "open
        // N".
        log_.add("open " + std::to_string(p.device_index));
        if (real_) {
            auto stream = real_->open_input(p);
            if (!stream) return stream;
            // A real stream is wrapped so that its close is logged the same way a scripted
            // stream's close is.
            return std::shared_ptr<InputStream>(std::make_shared<ClosingLogger>(log_, *stream));
        }
        auto stream = std::make_shared<ScriptedStream>(log_, scripted_good_reads_, fault_);
        // Keeps the newest scripted stream so tests can read its read count after the recording
        // has stopped.
        last_scripted = stream;
        return stream;
    }
    std::shared_ptr<ScriptedStream> last_scripted;

private:
    struct ClosingLogger : InputStream {
        ClosingLogger(EventLog& events, std::shared_ptr<InputStream> stream)
            : log(events), inner(std::move(stream)) {}
        std::expected<std::vector<std::uint8_t>, std::string> read(int frames) override {
            return inner->read(frames);
        }
        std::expected<void, std::string> stop() override { return inner->stop(); }
        std::expected<void, std::string> close() override {
            log.add("stream closed");
            return inner->close();
        }
        EventLog& log;
        std::shared_ptr<InputStream> inner;
    };
    EventLog& log_;
    std::unique_ptr<AudioCaptureInstance> real_;
    int scripted_good_reads_;
    StreamFault fault_;
};

// Captures standard output for the lines the program writes; several threads write at once.
class StdoutCapture {
public:
    // Redirects std::cout into the buffer for the fixture's lifetime and restores the previous
    // buffer on destruction.
    StdoutCapture() : previous_(std::cout.rdbuf(&buffer_)) {}
    ~StdoutCapture() { std::cout.rdbuf(previous_); }
    std::string text() { return buffer_.text(); }

private:
    class SynchronizedBuffer : public std::stringbuf {
    public:
        std::string text() {
            std::lock_guard lock(mutex_);
            return str();
        }

    protected:
        std::streamsize xsputn(const char* data, std::streamsize count) override {
            std::lock_guard lock(mutex_);
            return std::stringbuf::xsputn(data, count);
        }
        int_type overflow(int_type character) override {
            std::lock_guard lock(mutex_);
            return std::stringbuf::overflow(character);
        }

    private:
        std::recursive_mutex mutex_;  // xsputn calls overflow when the buffer is full
    };
    SynchronizedBuffer buffer_;
    std::streambuf* previous_;
};

// Polls every 10 ms until the condition holds or the limit passes. A last check after the deadline
// lets a condition that became true at the very end still count.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class MainFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs first, so a test without the test desktop stops before any file, environment
        // variable or frame is set up.
        REQUIRE_TEST_DESKTOP();
        directory = std::make_unique<TemporaryDirectory>();
        std::filesystem::create_directory("program");
        for (const char* cue : {"start.wav", "stop.wav"})
            std::ofstream("program/" + std::string(cue)) << "cue";
        // The icon is copied into the working directory, where the taskbar icon looks for
        // "icon.ico".
        std::filesystem::copy_file(std::filesystem::path(DICTATION_RESOURCES_DIR) / "icon.ico", "icon.ico");
        ::setenv("REDEZA_API_HOST", service.host().c_str(), 1);
        ::setenv("REDEZA_API_KEY", "test-key-0123456789abcdefghijklmnopqrstu", 1);
        // Unless a test scripts other answers, every transcription request receives the transcript
        // "abc".
        service.set_default({.body = LoopbackService::transcript_answer("abc")});
    }

    void TearDown() override {
        // The frame goes first, and then the toolkit's idle processing runs once.
        frame.reset();
        wxTheApp->ProcessIdle();
        // Transcriptions are not waited for by the frame; they end before the next test.
        EXPECT_TRUE(eventually([&] { return running_threads == 0; }));
        // The directory is removed last, after all threads have ended, so no thread can still be
        // using files in it.
        directory.reset();
    }

    // scripted_good_reads < 0: the real PortAudio capture on the test sound server.
    void build_frame(int scripted_good_reads = -1, std::function<void()> during_construction = {}) {
        // The audio factory wraps either the real capture (when scripted_good_reads is negative)
        // or no instance at all, in which case scripted streams are used. make_audio_manager runs
        // during_construction first, so a test can act while the frame is still being built.
        MainFrame::Services services;
        services.audio_capture =
            [this,
             scripted_good_reads]() -> std::expected<std::unique_ptr<AudioCaptureInstance>, std::string> {
            std::unique_ptr<AudioCaptureInstance> real;
            if (scripted_good_reads < 0) {
                auto created = create_audio_capture_instance();
                if (!created) return std::unexpected(created.error());
                real = std::move(*created);
            }
            auto logging =
                std::make_unique<LoggingCapture>(log, std::move(real), scripted_good_reads, stream_fault);
            // Raw pointer to the newest logging capture; the frame owns the capture itself.
            capture = logging.get();
            return logging;
        };
        services.make_audio_manager = [this, during_construction] {
            if (during_construction) during_construction();
            return std::make_unique<AudioManager>(directory->path() / "program",
                                                  std::make_unique<FakePlayer>(log));
        };
        services.keyboard = [this]() -> KeyboardFacility& { return keyboard; };
        services.end_process = [this] { log.add("end process"); };
        services.typing_pause = 50ms;
        services.start_thread = [this](std::move_only_function<void()> body) {
            // While failing_thread_starts is positive, each start consumes one count and throws
            // the same system_error that std::thread reports when it cannot create a thread.
            if (failing_thread_starts > 0) {
                --failing_thread_starts;
                throw std::system_error(EAGAIN, std::generic_category());
            }
            // The counter rises before the thread exists and falls only after the body's captures
            // are released. Because of this, TearDown never sees zero while a body is pending or
            // still holds state.
            ++running_threads;
            return std::thread([this, body = std::move(body)]() mutable {
                body();
                body = nullptr;  // what the body held goes before the thread counts as ended
                --running_threads;
            });
        };
        frame.reset(new MainFrame(std::move(services)));
    }

    // Whether standard output comes to hold `text` (several threads write to it).
    bool output_has(const std::string& text) {
        return eventually([&] { return output.text().find(text) != std::string::npos; });
    }
    // Counts the lines that begin with the prefix; each bool adds 0 or 1.
    int lines_beginning(const std::string& prefix) {
        std::istringstream lines(output.text());
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line.starts_with(prefix);
        return count;
    }

    // log, keyboard and service are declared before frame, so they are destroyed after it and
    // remain valid for anything the frame still calls.
    EventLog log;
    FakeKeyboard keyboard{log};
    LoopbackService service;
    std::unique_ptr<TemporaryDirectory> directory;
    std::unique_ptr<MainFrame> frame;
    LoggingCapture* capture = nullptr;
    StdoutCapture output;
    StreamFault stream_fault;
    // Thread creations still to fail, from the next one on.
    std::atomic<int> failing_thread_starts{0};
    std::atomic<int> running_threads{0};
};

TEST_F(MainFrameTest, StartsWithDefaultsPlaysTheStartCueAndWritesNoSettingsFile) {
    build_frame();
    // No settings.json exists, so the record is the defaults; dump prints it compactly and in
    // member order.
    EXPECT_EQ(frame->current_settings()->dump(), R"({"language":"en-US","input_device_index":0})");
    EXPECT_FALSE(std::filesystem::exists("settings.json"));
    // At start only the start cue plays; no stream is opened.
    EXPECT_THAT(log.events(), ElementsAre("cue start"));
    EXPECT_TRUE(keyboard.registered());
    EXPECT_FALSE(frame->IsShown());
}

TEST_F(MainFrameTest, AMissingStartCueIsReportedAndStartUpGoesOn) {
    std::filesystem::remove("program/start.wav");
    build_frame();
    EXPECT_THAT(output.text(), HasSubstr("sound start does not exists\n"));
}

TEST_F(MainFrameTest, AnUnreadableSettingsFileStopsTheStartAndReleasesWhatWasBuilt) {
    // A directory where the file should be makes reading fail, and a failed read is an error
    // rather than a reason for defaults. The frame then throws, and the hotkey is not left
    // registered.
    std::filesystem::create_directory("settings.json");
    EXPECT_THROW(build_frame(), std::runtime_error);
    EXPECT_FALSE(keyboard.registered());
}

// The first press opens the stream before the start cue; the second waits for the recording thread,
// plays the stop cue, and only then starts the transcription, whose text is typed.
TEST_F(MainFrameTest, TwoPressesRecordTranscribeAndType) {
    build_frame();
    keyboard.press();
    EXPECT_TRUE(frame->recording());
    std::this_thread::sleep_for(300ms);
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    ASSERT_TRUE(service.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "abc"; }));

    const auto events = log.events();
    // The first "cue start" is from start-up. The second comes only after "open 0", and "stream
    // closed" comes before "cue stop".
    EXPECT_THAT(events, ElementsAre("cue start", "open 0", "cue start", "stream closed", "cue stop"));
    const auto request = service.requests().at(0);
    EXPECT_THAT(request.head, HasSubstr("lang=en-US"));
    const auto samples = flac_total_samples(request.body);
    // 300 ms yields at least five whole blocks of 1024 frames, and only whole blocks are sent, so
    // the count is a multiple of 1024.
    EXPECT_GE(samples, 1024u * 5);
    EXPECT_EQ(samples % 1024, 0u);
    EXPECT_TRUE(eventually([&] { return output.text().find("Transcription:  abc\n") != std::string::npos; }));

    // Three separate characters, each followed by its pause.
    const auto writes = keyboard.writes();
    ASSERT_EQ(writes.size(), 3u);
    // The first and third writes are two 50 ms pauses apart; 90 ms leaves some margin under 100
    // ms.
    EXPECT_GE(writes[2].at - writes[0].at, 90ms);
}

TEST_F(MainFrameTest, ACharacterOutsideTheBasicPlaneIsTypedInOneCall) {
    service.set_default({.body = LoopbackService::transcript_answer("a\xF0\x9F\x98\x80"
                                                                    "b")});
    build_frame(/*scripted_good_reads=*/10);
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.writes().size() == 3; }));
    const auto writes = keyboard.writes();
    // The four-byte UTF-8 sequence in the middle of the transcript arrives as a single write,
    // between the writes for "a" and "b".
    EXPECT_EQ(writes[1].text, "\xF0\x9F\x98\x80");
}

TEST_F(MainFrameTest, AFailedReadStallsTheRecordingUntilTheNextPressTranscribesIt) {
    // Seven good reads and then a failure: the recording reports the error but stays on, and the
    // next press sends exactly 7 × 1024 samples.
    build_frame(/*scripted_good_reads=*/7);
    keyboard.press();
    ASSERT_TRUE(eventually([&] {
        return output.text().find("Error during recording: Input overflowed\n") != std::string::npos;
    }));
    EXPECT_TRUE(frame->recording());
    keyboard.press();
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(flac_total_samples(service.requests()[0].body), 7u * 1024);
}

TEST_F(MainFrameTest, AFirstReadThatFailsSendsAnEmptyRecording) {
    build_frame(/*scripted_good_reads=*/0);
    keyboard.press();
    ASSERT_TRUE(
        eventually([&] { return output.text().find("Error during recording: ") != std::string::npos; }));
    keyboard.press();
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(flac_total_samples(service.requests()[0].body), 0u);
}

TEST_F(MainFrameTest, AStreamThatCannotBeOpenedLeavesTheStateIdleAndTheNextPressTriesAgain) {
    // Device 999 cannot be opened, so each press attempts the open, logs it and reports the
    // failure. No start cue plays.
    std::ofstream("settings.json") << R"({"language": "en-US", "input_device_index": 999})";
    build_frame();
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(output.text(), HasSubstr("Error during recording: "));
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(log.events(), ElementsAre("cue start", "open 999", "open 999"))
        << "no start cue after a failed open";
}

TEST_F(MainFrameTest, ARecordWithoutADeviceIndexIsReportedAtThePress) {
    std::ofstream("settings.json") << R"({"language": "en-US"})";
    build_frame();
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(output.text(), HasSubstr("Error during recording: 'input_device_index'\n"));
}

TEST_F(MainFrameTest, ANewDeviceAppliesFromTheNextRecording) {
    build_frame(/*scripted_good_reads=*/1000);
    keyboard.press();
    // The change arrives while the first recording, on device 0, is running. That recording keeps
    // device 0, and device 4 is used from the next open on.
    frame->on_settings_changed(make_settings_record({{"language", "de-DE"}, {"input_device_index", 4}}));
    keyboard.press();
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(service.wait_for_requests(2));
    EXPECT_THAT(log.events(), ::testing::Contains("open 0"));
    EXPECT_THAT(log.events(), ::testing::Contains("open 4"));
    EXPECT_LT(log.index_of("open 0"), log.index_of("open 4"));
    // The language is read when each transcription starts.
    EXPECT_THAT(service.requests()[0].head, HasSubstr("lang=de-DE"));
}

// A transcription that ends while a newer recording runs leaves that recording's blocks alone, and the
// two transcripts are typed in the order their recordings were stopped.
TEST_F(MainFrameTest, OverlappingDictationsKeepTheirBlocksAndTheirOrder) {
    // Scripted answers are used in order. The first is delayed 1500 ms, so it is still pending
    // when the second recording begins.
    service.script({.body = LoopbackService::transcript_answer("first"), .delay = 1500ms});
    service.script({.body = LoopbackService::transcript_answer("second")});
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    std::this_thread::sleep_for(100ms);
    keyboard.press();  // first dictation goes to the slow service
    keyboard.press();  // second recording starts at once
    ASSERT_TRUE(service.wait_for_requests(1));
    std::this_thread::sleep_for(1800ms);  // the first transcription ends meanwhile
    keyboard.press();
    ASSERT_TRUE(service.wait_for_requests(2));
    // Read after the second recording has stopped, so this count must match exactly the samples
    // sent in the second request.
    const int reads_of_second = capture->last_scripted->reads();
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "firstsecond"; }));
    EXPECT_EQ(flac_total_samples(service.requests()[1].body),
              static_cast<std::uint64_t>(reads_of_second) * 1024);
}

TEST_F(MainFrameTest, TranscriptsAreTypedInTheOrderTheirRecordingsStopped) {
    service.script({.body = LoopbackService::transcript_answer("one"), .delay = 800ms});
    service.script({.body = LoopbackService::transcript_answer("two")});
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    keyboard.press();
    keyboard.press();
    keyboard.press();
    // Six characters means both "one" and "two" have been typed. The order then shows that the
    // faster second answer waited for the first.
    ASSERT_TRUE(eventually([&] { return keyboard.typed().size() == 6; }));
    EXPECT_EQ(keyboard.typed(), "onetwo");
}

TEST_F(MainFrameTest, ExitDuringARecordingStopsTheCaptureBeforeTheAudioLayerGoes) {
    build_frame();
    keyboard.press();
    std::this_thread::sleep_for(100ms);
    frame->on_close();
    const auto events = log.events();
    // Both the stream's close and the hotkey unhook must come before the audio layer is
    // terminated, and ending the process comes last.
    EXPECT_LT(log.index_of("stream closed"), log.index_of("terminate"));
    EXPECT_LT(log.index_of("unhook all"), log.index_of("terminate"));
    EXPECT_EQ(events.back(), "end process");
    EXPECT_FALSE(keyboard.registered());
    EXPECT_FALSE(frame->recording());
    (void)frame.release();  // Destroy() handed the frame to the toolkit, which deletes it when idle
}

// Whether the icon's window stands in the test tray (found, visible, by this process's id) within the
// time given. With `pump`, the toolkit's events are dispatched meanwhile (the tray host embeds the icon
// through them); without, only what the program has already sent to the X server counts.
bool icon_in_tray_within(bool expected, std::chrono::milliseconds limit, bool pump) {
    // Lists the visible windows of this process; error output is discarded, and an empty result
    // means no window was found.
    const std::string search =
        "xdotool search --onlyvisible --pid " + std::to_string(::getpid()) + " 2>/dev/null";
    const auto deadline = Clock::now() + limit;
    // A private event loop is activated so that DispatchTimeout can run here, outside the
    // application's main loop.
    wxGUIEventLoop loop;
    wxEventLoopActivator activate(&loop);
    for (;;) {
        if (pump)
            loop.DispatchTimeout(10);
        else
            std::this_thread::sleep_for(10ms);
        std::string found;
        if (FILE* pipe = ::popen(search.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) found += buffer;
            ::pclose(pipe);
        }
        // Returns as soon as the presence of a window matches what the caller expects.
        if (!found.empty() == expected) return true;
        if (Clock::now() > deadline) return false;
    }
}

// "Exit" ends in the frame's close handler, which takes the icon out of the tray itself: the icon is
// gone before the toolkit has had a chance to delete the destroyed frame (and the icon with it).
TEST_F(MainFrameTest, ExitTakesTheIconOutOfTheTray) {
    build_frame(/*scripted_good_reads=*/0);
    ASSERT_TRUE(icon_in_tray_within(true, 10s, /*pump=*/true)) << "the icon did not appear in the tray";
    frame->on_close();
    // Sends what the toolkit has queued for the X server, and nothing else: no event is dispatched.
    if (auto* flush = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "gdk_flush"))) flush();
    EXPECT_TRUE(icon_in_tray_within(false, 2s, /*pump=*/false)) << "the icon is still in the tray";
    (void)frame.release();  // Destroy() handed the frame to the toolkit, which deletes it when idle
}

TEST_F(MainFrameTest, PressesDuringStartUpAreIgnored) {
    // The press happens inside make_audio_manager, while the frame is still being built, and must
    // neither start a recording nor play a cue.
    build_frame(/*scripted_good_reads=*/100, [this] { keyboard.press(); });
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(log.events(), ElementsAre("cue start"));
}

// A recording thread lets nothing out, whatever fails: one line, the stream closed, and the next press
// stops the recording and has it transcribed as usual.
struct RecordingFault {
    const char* name;
    StreamFault fault;
    const char* line;
};

// Each case throws at exactly one stream step and gives the single line expected on standard
// output. One case throws a non-exception value, to exercise the catch-all.
const RecordingFault recording_faults[] = {
    {"ReadThrows",
     [](std::string_view step) {
         if (step == "read") throw std::runtime_error("the device went away");
     },
     "Error during recording: the device went away\n"},
    {"ReadThrowsSomethingElse",
     [](std::string_view step) {
         if (step == "read") throw 42;
     },
     "Error during recording: unknown error\n"},
    {"StopThrows",
     [](std::string_view step) {
         if (step == "stop") throw std::runtime_error("stop failed");
     },
     "Error during recording: stop failed\n"},
    {"CloseThrows",
     [](std::string_view step) {
         if (step == "close") throw std::bad_alloc();
     },
     "Error during recording: std::bad_alloc\n"},
};

// Lets the test framework print the case's name instead of the struct's raw bytes.
void PrintTo(const RecordingFault& fault, std::ostream* out) {
    *out << fault.name;
}

class RecordingFaultTest : public MainFrameTest, public ::testing::WithParamInterface<RecordingFault> {};

TEST_P(RecordingFaultTest, IsOneLineAndTheProgramGoesOn) {
    // The fault is set before build_frame because it is copied into the logging capture when the
    // frame is built, and from there into every scripted stream.
    stream_fault = GetParam().fault;
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    std::this_thread::sleep_for(50ms);
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "abc"; }));
    EXPECT_TRUE(output_has(GetParam().line));
    // Exactly one error line, even when the failing step is followed by further steps.
    EXPECT_EQ(lines_beginning("Error during recording: "), 1);
    EXPECT_THAT(log.events(), ::testing::Contains("stream closed"));
    EXPECT_FALSE(frame->recording());
}

INSTANTIATE_TEST_SUITE_P(MainFrameTest, RecordingFaultTest, ::testing::ValuesIn(recording_faults),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A typing that throws ends that transcription with one line; the next one still gets its turn.
TEST_F(MainFrameTest, ATypingFailureIsOneLineAndTheNextTranscriptionTypes) {
    // The fault is set before any write can happen. It makes the first typed character throw, and
    // it is used up by that write.
    keyboard.write_fault = [] { throw std::bad_alloc(); };
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(output_has("Error during transcription: std::bad_alloc\n"));
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "abc"; }));
    EXPECT_EQ(lines_beginning("Error during transcription: "), 1);
}

TEST_F(MainFrameTest, ARecordingThreadThatCannotBeCreatedLeavesTheStreamClosedAndTheStateIdle) {
    build_frame(/*scripted_good_reads=*/100000);
    // The count is set after the frame is built, so the failing start is the recording thread of
    // the next press. The stream opened for it is stopped and closed again.
    failing_thread_starts = 1;
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(output.text(),
                HasSubstr("Error during recording: " + std::generic_category().message(EAGAIN) + "\n"));
    EXPECT_THAT(log.events(), ElementsAre("cue start", "open 0", "stream stopped", "stream closed"))
        << "no start cue after a failed start";

    keyboard.press();
    EXPECT_TRUE(frame->recording());
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "abc"; }));
}

TEST_F(MainFrameTest, ATranscriptionThreadThatCannotBeCreatedHoldsUpNoLaterTranscription) {
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    // The count is set after the first press, so it is the transcription thread of the second
    // press that fails. Only the later dictation reaches the service.
    failing_thread_starts = 1;
    keyboard.press();
    EXPECT_FALSE(frame->recording());
    EXPECT_THAT(output.text(),
                HasSubstr("Error during transcription: " + std::generic_category().message(EAGAIN) + "\n"));

    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.typed() == "abc"; }));
    EXPECT_EQ(service.requests().size(), 1u);
}

// The frame goes without waiting for a transcription, and the transcription, once its answer comes,
// neither types nor touches the frame (AddressSanitizer would see it).
TEST_F(MainFrameTest, DestroyingTheFrameDoesNotWaitForATranscriptionInRecognition) {
    // The one-second delay keeps the request pending while the frame is destroyed. Nothing may be
    // typed either right away or after the answer arrives, though the transcript line is still
    // printed.
    service.script({.body = LoopbackService::transcript_answer("abc"), .delay = 1000ms});
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(service.wait_for_requests(1));
    frame.reset();
    EXPECT_EQ(keyboard.typed(), "") << "the frame waited for the transcription";

    ASSERT_TRUE(eventually([&] { return running_threads == 0; }));
    EXPECT_THAT(output.text(), HasSubstr("Transcription:  abc\n"));
    EXPECT_EQ(keyboard.typed(), "");
}

TEST_F(MainFrameTest, DestroyingTheFrameStopsATranscriptionThatIsTyping) {
    // Twenty characters at 50 ms each take about a second. The frame is reset after the second
    // write, and afterwards nothing more is typed.
    service.set_default({.body = LoopbackService::transcript_answer("abcdefghijklmnopqrst")});
    build_frame(/*scripted_good_reads=*/100000);
    keyboard.press();
    keyboard.press();
    ASSERT_TRUE(eventually([&] { return keyboard.writes().size() >= 2; }));
    frame.reset();
    const auto typed_by_then = keyboard.typed();
    EXPECT_LT(typed_by_then.size(), 20u) << "the frame waited for the transcription";

    ASSERT_TRUE(eventually([&] { return running_threads == 0; }));
    EXPECT_EQ(keyboard.typed(), typed_by_then);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Turns toolkit assertions into test failures at their source location, instead of letting the
    // toolkit handle them.
    wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& condition,
                          const wxString& message) {
        ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion " << condition << ": " << message;
    });
    // The toolkit is started only on the test desktop; fixtures without one skip through
    // REQUIRE_TEST_DESKTOP.
    const bool desktop = std::getenv("DICTATION_TEST_DESKTOP") != nullptr;
    if (desktop) {
        wxApp::SetInstance(new wxApp);
        if (!wxEntryStart(argc, argv)) return 1;
        wxTheApp->CallOnInit();
    }
    // The recognition library is set up once, before any test runs.
    recognition_global_init();
    const int status = RUN_ALL_TESTS();
    if (desktop) wxEntryCleanup();
    return status;
}
