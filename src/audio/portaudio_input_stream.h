#pragma once

#include <portaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "audio_capture.h"

// The PortAudio calls that one open blocking input stream needs. Tests put a fake in their place to
// show what PulseAudio never produces (an input overflow) and to race a close against reads.
class StreamHandle {
public:
    virtual ~StreamHandle() = default;
    virtual PaError read(void* buffer, unsigned long frames) = 0;
    // 1 when stopped, 0 when running, a negative error otherwise (Pa_IsStreamStopped).
    virtual PaError is_stopped() = 0;
    virtual PaError stop() = 0;
    // The handle is dead afterwards, whatever the result.
    virtual PaError close() = 0;
};

// A handle over a real PaStream, opened and started by the caller, of 16-bit samples.
std::unique_ptr<StreamHandle> make_portaudio_stream_handle(PaStream* stream, int channels, double rate);

// An input stream over a handle, safe against a close from another thread: one lock per stream
// serialises read, stop and close, so a close waits for the read in progress (at most one buffer) and
// every later read fails at once without touching PortAudio.
class PortAudioInputStream final : public InputStream {
public:
    // `on_closed` runs once, after the handle has been closed by close() (not by a termination), with
    // no lock of the stream held: the instance takes the stream out of its set there.
    PortAudioInputStream(std::unique_ptr<StreamHandle> handle, int channels,
                         std::function<void(PortAudioInputStream&)> on_closed);
    ~PortAudioInputStream() override;

    std::expected<std::vector<std::uint8_t>, std::string> read(int frames) override;
    std::expected<void, std::string> stop() override;
    std::expected<void, std::string> close() override;

    // Closes the handle for the instance's termination; does nothing when already closed.
    void close_for_termination();

private:
    // Whether a close has begun, and who asked for it (for the text of the reads that come after).
    enum class Closing { No, ByCaller, ByTermination };

    // The first close to come decides the text.
    void announce_close(Closing reason);
    std::expected<void, std::string> close_handle();

    const int channels_;
    std::function<void(PortAudioInputStream&)> on_closed_;

    // Set by a closing thread before it waits for the lock. A reader that loops takes the lock again
    // as soon as it lets it go, and std::mutex is not fair: without this flag a close could wait for
    // many reads instead of one.
    std::atomic<Closing> closing_{Closing::No};

    std::mutex mutex_;
    // Guarded by mutex_: the handle, null once closed.
    std::unique_ptr<StreamHandle> handle_;
};
