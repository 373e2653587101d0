/*
 * Serialises every call on a StreamHandle behind mutex_, so a handle that has been closed and
 * dropped is never touched again. A close has two steps: announce_close records the reason in
 * closing_ without the lock, then the handle is closed and reset under the lock. Only close() runs
 * on_closed_, and it does so after letting the lock go.
 */
#include "portaudio_input_stream.h"

#include <new>

#include "portaudio_session.h"

PortAudioInputStream::PortAudioInputStream(std::unique_ptr<StreamHandle> handle, int channels,
                                           std::function<void(PortAudioInputStream&)> on_closed)
    : channels_(channels), on_closed_(std::move(on_closed)), handle_(std::move(handle)) {}

PortAudioInputStream::~PortAudioInputStream() {
    // Closes a handle still open without running on_closed_ and without reporting the result.
    std::lock_guard lock(mutex_);
    if (handle_) handle_->close();
}

std::expected<std::vector<std::uint8_t>, std::string> PortAudioInputStream::read(int frames) {
    if (frames <= 0) return std::unexpected("Cannot read " + std::to_string(frames) + " frames");
    // Memory that runs out for this block fails this read alone, like any other failure of it.
    try {
        // Allocated before the lock is taken, so a failed allocation never holds up a close. For
        // example, 1024 frames on 1 channel gives 2048 bytes.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) *
                                        static_cast<std::size_t>(channels_) * sizeof(std::int16_t));
        std::lock_guard lock(mutex_);
        // A closer sets closing_ before it waits, so the reader that gets the lock next backs off
        // and lets the close through.
        if (Closing closing = closing_; closing != Closing::No || !handle_) {
            return std::unexpected(closing == Closing::ByTermination
                                       ? "Stream closed: its audio capture instance was terminated"
                                       : "Stream closed");
        }
        // An overflow is a failure like any other: the frames it lost would leave a silent gap.
        PaError result = handle_->read(bytes.data(), static_cast<unsigned long>(frames));
        if (result != paNoError) return std::unexpected(portaudio_error_text(result));
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::unexpected(portaudio_error_text(paInsufficientMemory));
    }
}

std::expected<void, std::string> PortAudioInputStream::stop() {
    std::lock_guard lock(mutex_);
    if (!handle_) return {};
    // Asking first turns a stop of a stream that is already stopped into a success instead of an
    // error.
    PaError stopped = handle_->is_stopped();
    if (stopped < 0) return std::unexpected(portaudio_error_text(stopped));
    if (stopped == 1) return {};
    PaError result = handle_->stop();
    if (result != paNoError) return std::unexpected(portaudio_error_text(result));
    return {};
}

std::expected<void, std::string> PortAudioInputStream::close() {
    bool was_open = false;
    std::expected<void, std::string> result;
    {
        announce_close(Closing::ByCaller);
        std::lock_guard lock(mutex_);
        was_open = handle_ != nullptr;
        if (was_open) result = close_handle();
    }
    // Runs only when this call closed the handle, so repeated closes call it once.
    if (was_open && on_closed_) on_closed_(*this);
    return result;
}

void PortAudioInputStream::close_for_termination() {
    announce_close(Closing::ByTermination);
    std::lock_guard lock(mutex_);
    if (handle_) (void)close_handle();
}

void PortAudioInputStream::announce_close(Closing reason) {
    Closing open = Closing::No;
    // Only the value No is replaced, so the first reason stays.
    closing_.compare_exchange_strong(open, reason);
}

std::expected<void, std::string> PortAudioInputStream::close_handle() {
    PaError result = handle_->close();
    // Dropped even when the close fails, since the handle is dead either way.
    handle_.reset();
    if (result != paNoError) return std::unexpected(portaudio_error_text(result));
    return {};
}
