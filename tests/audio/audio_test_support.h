#pragma once

// Helpers shared by the audio tests: child processes stopped by their PID, a private PulseAudio
// server, environment variables set for one test, and reading WAV files.

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture.h"

extern char** environ;

namespace audio_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A child process with its standard output sent to a file (or nowhere); stopped by its PID.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments,
                          const std::string& output_file = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end by itself, at most `limit`; its exit status, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // `signal` (SIGTERM by default), then SIGKILL if it has not ended within two seconds.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        if (!wait(2000ms) && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Runs a command to its end (at most `limit`); its exit status, or -1 when it had to be stopped.
inline int run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 10000ms) {
    ChildProcess child(arguments);
    auto status = child.wait(limit);
    return status ? *status : -1;
}

// A PulseAudio daemon of the test's own, laid out like the shared test desktop's (a "micfeed" sink
// kept ticking, whose monitor is the default source), so that it can be killed without disturbing
// anyone else. Clients of this process reach it once `PULSE_SERVER` is set to server().
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(bool shared_memory = true) {
        std::string pattern = (std::filesystem::temp_directory_path() / "dictation-pulse-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        runtime_ = pattern;
        std::filesystem::create_directories(runtime_ / "pulse");
        std::filesystem::create_directories(runtime_ / "state");
        std::ofstream(runtime_ / "server.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << (runtime_ / "native").string()
            << "\n"
               "load-module module-null-sink sink_name=micfeed rate=44100 channels=1\n"
               "load-module module-null-source source_name=silence rate=44100 channels=1\n"
               "load-module module-loopback source=silence sink=micfeed latency_msec=20 "
               "source_dont_move=true sink_dont_move=true\n"
               "set-default-source micfeed.monitor\n";
        ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", runtime_.string());
        ScopedEnvironment pulse_runtime("PULSE_RUNTIME_PATH", (runtime_ / "pulse").string());
        ScopedEnvironment pulse_state("PULSE_STATE_PATH", (runtime_ / "state").string());
        daemon_.emplace(std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
            (runtime_ / "server.pa").string(), "--log-target=file:" + (runtime_ / "pulse.log").string(),
            shared_memory ? "--disable-shm=no" : "--disable-shm=yes"});
        ScopedEnvironment server_address("PULSE_SERVER", server());
        auto deadline = Clock::now() + 10s;
        while (run({"pactl", "info"}, 2000ms) != 0) {
            if (Clock::now() > deadline)
                throw std::runtime_error("the private PulseAudio server did not come up");
            std::this_thread::sleep_for(100ms);
        }
    }
    ~PrivatePulseServer() {
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    std::string server() const { return "unix:" + (runtime_ / "native").string(); }

    // Ends the daemon by its PID and waits until it has gone.
    void kill(int signal = SIGTERM) {
        if (daemon_) daemon_->stop(signal);
    }

    // Sends a signal without waiting (SIGSTOP makes the server hang, SIGCONT lets it go on).
    void signal(int number) {
        if (daemon_) ::kill(daemon_->pid(), number);
    }

private:
    std::filesystem::path runtime_;
    std::optional<ChildProcess> daemon_;
};

// The capture device that PortAudio reaches PulseAudio's default source through (ALSA's "default").
inline std::optional<int> default_capture_device(AudioCaptureInstance& instance) {
    auto count = instance.device_count();
    if (!count) return std::nullopt;
    for (int index = 0; index < *count; ++index) {
        auto device = instance.device_info(index);
        if (device && device->name == "default" && device->maxInputChannels > 0) return index;
    }
    return std::nullopt;
}

// A stream on the default capture device, with the layer's standard parameters.
inline std::expected<std::shared_ptr<InputStream>, std::string> open_default_capture(
    AudioCaptureInstance& instance) {
    auto device = default_capture_device(instance);
    if (!device) return std::unexpected(std::string("no capture device named \"default\""));
    return instance.open_input({.device_index = *device});
}

// The samples of a sound file, first channel, as floats in -1..1.
inline std::vector<float> read_samples(const std::filesystem::path& file, int* rate = nullptr) {
    SF_INFO format{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &format);
    if (sound == nullptr)
        throw std::runtime_error("cannot read " + file.string() + ": " + sf_strerror(nullptr));
    std::vector<float> frames(static_cast<std::size_t>(format.frames * format.channels));
    sf_readf_float(sound, frames.data(), format.frames);
    sf_close(sound);
    std::vector<float> first(static_cast<std::size_t>(format.frames));
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = frames[i * static_cast<std::size_t>(format.channels)];
    if (rate != nullptr) *rate = format.samplerate;
    return first;
}

// Writes 16-bit mono samples as a WAV file.
inline void write_wav(const std::filesystem::path& file, const std::vector<float>& samples,
                      int rate = 44100) {
    SF_INFO format{};
    format.samplerate = rate;
    format.channels = 1;
    format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sound = sf_open(file.c_str(), SFM_WRITE, &format);
    if (sound == nullptr)
        throw std::runtime_error("cannot write " + file.string() + ": " + sf_strerror(nullptr));
    sf_writef_float(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(sound);
}

// 16-bit little-endian PCM bytes as floats.
inline std::vector<float> pcm16_to_float(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

}  // namespace audio_test
