#include <chrono>
#include <condition_variable>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "portaudio_input_stream.h"
#include "portaudio_session.h"

namespace {

using namespace std::chrono_literals;

// How long a call may take beyond the sound it waits for. Generous: an idle PulseAudio monitor may
// hold back the first buffer for about two seconds.
constexpr auto patience = 5s;

// The stream's worker thread and what it is asked to do. Shared with the thread, which may outlive
// the handle when a PortAudio call does not return in time.
struct Worker {
    explicit Worker(PaStream* opened) : stream(opened) {}

    PaStream* const stream;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. The caller sets `task` and waits for `result`; the worker takes the task,
    // runs it without the lock and sets the result. `abandoned`: the caller gave up waiting, and the
    // stream is the worker's to close once the call returns (`closes`: the call was the close itself).
    std::function<PaError()> task;
    bool closes = false;
    std::optional<PaError> result;
    bool quit = false;
    bool abandoned = false;
    // Written by a read task, read by the caller once the result is in.
    std::vector<std::int16_t> buffer;
};

// Nothing may leave the thread: a task that throws (an allocation for the samples) fails the call it
// stands for, and the stream goes on.
PaError run_task(const std::function<PaError()>& task) {
    try {
        return task();
    } catch (const std::bad_alloc&) {
        return paInsufficientMemory;
    } catch (...) {
        return paInternalError;
    }
}

// The worker thread: runs the stream's calls one at a time until told to quit, or until a call it was
// running has been given up (the thread then closes the stream itself).
void run_stream_calls(const std::shared_ptr<Worker>& worker) {
    std::unique_lock lock(worker->mutex);
    for (;;) {
        worker->changed.wait(lock, [&] { return worker->quit || worker->task != nullptr; });
        if (worker->quit) return;
        auto task = std::move(worker->task);
        worker->task = nullptr;
        lock.unlock();
        PaError result = run_task(task);
        lock.lock();
        if (worker->abandoned) {
            lock.unlock();
            portaudio_given_up_stream_returned(worker->stream, worker->closes);
            return;
        }
        worker->result = result;
        worker->changed.notify_all();
    }
}

// A real PaStream. Its calls run on a worker thread with a time limit: a sound server that stops
// answering (hung, or stopped) would otherwise block every further call on the stream. Past the limit
// the stream is given up: the caller gets PortAudio's timeout error and the stuck thread is left to
// its call; when that call returns, the thread closes the stream and PortAudio may be terminated
// again. When PulseAudio dies under a capture that uses shared memory, the call never returns:
// libpulse deadlocks in the client (the ALSA plugin keeps a peeked block acquired and waits for the
// connection's lock, while the connection's thread holds that lock and waits, without a limit, for
// the block's release), so that stream, and with it PortAudio's initialisation, stays for good.
class PortAudioStreamHandle final : public StreamHandle {
public:
    PortAudioStreamHandle(PaStream* stream, int channels, double rate)
        : stream_(stream),
          channels_(channels),
          rate_(rate),
          worker_(std::make_shared<Worker>(stream)),
          thread_([worker = worker_] { run_stream_calls(worker); }) {}
    ~PortAudioStreamHandle() override {
        if (!closed_) close();
    }
    PortAudioStreamHandle(const PortAudioStreamHandle&) = delete;
    PortAudioStreamHandle& operator=(const PortAudioStreamHandle&) = delete;

    PaError read(void* buffer, unsigned long frames) override {
        if (given_up_) return paTimedOut;
        auto samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_);
        Worker* worker = worker_.get();
        PaStream* stream = stream_;
        auto sound = std::chrono::duration<double>(static_cast<double>(frames) / rate_);
        auto result = run(
            [worker, stream, samples, frames] {
                worker->buffer.resize(samples);
                return Pa_ReadStream(stream, worker->buffer.data(), frames);
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(sound) + patience);
        if (!result) return paTimedOut;
        if (*result == paNoError)
            std::copy_n(worker_->buffer.data(), samples, static_cast<std::int16_t*>(buffer));
        return *result;
    }

    // A stream given up counts as stopped and closes as a no-op: nothing more can be done with it.
    PaError is_stopped() override {
        if (given_up_) return 1;
        PaStream* stream = stream_;
        return run([stream] { return Pa_IsStreamStopped(stream); }, patience).value_or(1);
    }

    PaError stop() override {
        if (given_up_) return paNoError;
        PaStream* stream = stream_;
        return run([stream] { return Pa_StopStream(stream); }, patience).value_or(paTimedOut);
    }

    PaError close() override {
        closed_ = true;
        if (given_up_) return paNoError;
        PaStream* stream = stream_;
        auto result = run(
            [stream] {
                // Closing takes the stream out of PortAudio's global list of open streams.
                std::lock_guard lock(portaudio_lock());
                return Pa_CloseStream(stream);
            },
            patience, /*closes=*/true);
        if (!result) return paTimedOut;
        {
            std::lock_guard lock(worker_->mutex);
            worker_->quit = true;
        }
        worker_->changed.notify_all();
        thread_.join();
        return *result;
    }

private:
    std::optional<PaError> run(std::function<PaError()> task, std::chrono::milliseconds limit,
                               bool closes = false) {
        std::unique_lock lock(worker_->mutex);
        worker_->task = std::move(task);
        worker_->closes = closes;
        worker_->result.reset();
        worker_->changed.notify_all();
        if (worker_->changed.wait_for(lock, limit, [&] { return worker_->result.has_value(); })) {
            return worker_->result;
        }
        given_up_ = true;
        worker_->abandoned = true;
        portaudio_stream_given_up();
        thread_.detach();
        return std::nullopt;
    }

    PaStream* const stream_;
    const int channels_;
    const double rate_;
    std::shared_ptr<Worker> worker_;
    // Only the owning stream's calls touch these, one at a time (it serialises them).
    bool given_up_ = false;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<StreamHandle> make_portaudio_stream_handle(PaStream* stream, int channels, double rate) {
    return std::make_unique<PortAudioStreamHandle>(stream, channels, rate);
}
