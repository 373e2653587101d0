#include "portaudio_input_stream.h"

#include "portaudio_session.h"

namespace {

class PortAudioStreamHandle final : public StreamHandle {
public:
    explicit PortAudioStreamHandle(PaStream* stream) : stream_(stream) {}
    ~PortAudioStreamHandle() override {
        if (stream_ != nullptr) close();
    }
    PortAudioStreamHandle(const PortAudioStreamHandle&) = delete;
    PortAudioStreamHandle& operator=(const PortAudioStreamHandle&) = delete;

    PaError read(void* buffer, unsigned long frames) override { return Pa_ReadStream(stream_, buffer, frames); }
    PaError is_stopped() override { return Pa_IsStreamStopped(stream_); }
    PaError stop() override { return Pa_StopStream(stream_); }
    PaError close() override {
        // Closing takes the stream out of PortAudio's global list of open streams.
        std::lock_guard lock(portaudio_lock());
        PaError result = Pa_CloseStream(stream_);
        stream_ = nullptr;
        return result;
    }

private:
    PaStream* stream_;
};

}  // namespace

std::unique_ptr<StreamHandle> make_portaudio_stream_handle(PaStream* stream) {
    return std::make_unique<PortAudioStreamHandle>(stream);
}

PortAudioInputStream::PortAudioInputStream(std::unique_ptr<StreamHandle> handle, int channels,
                                           std::function<void(PortAudioInputStream&)> on_closed)
    : channels_(channels), on_closed_(std::move(on_closed)), handle_(std::move(handle)) {}

PortAudioInputStream::~PortAudioInputStream() {
    std::lock_guard lock(mutex_);
    if (handle_) handle_->close();
}

std::expected<std::vector<std::uint8_t>, std::string> PortAudioInputStream::read(int frames) {
    if (frames <= 0) return std::unexpected("Cannot read " + std::to_string(frames) + " frames");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) *
                                    sizeof(std::int16_t));
    std::lock_guard lock(mutex_);
    if (!handle_) {
        return std::unexpected(close_reason_ == CloseReason::ByTermination
                                   ? "Stream closed: its audio capture instance was terminated"
                                   : "Stream closed");
    }
    // An overflow is a failure like any other: the frames it lost would leave a silent gap.
    PaError result = handle_->read(bytes.data(), static_cast<unsigned long>(frames));
    if (result != paNoError) return std::unexpected(portaudio_error_text(result));
    return bytes;
}

std::expected<void, std::string> PortAudioInputStream::stop() {
    std::lock_guard lock(mutex_);
    if (!handle_) return {};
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
        std::lock_guard lock(mutex_);
        was_open = handle_ != nullptr;
        if (was_open) result = close_handle(CloseReason::ByCaller);
    }
    if (was_open && on_closed_) on_closed_(*this);
    return result;
}

void PortAudioInputStream::close_for_termination() {
    std::lock_guard lock(mutex_);
    if (handle_) (void)close_handle(CloseReason::ByTermination);
}

std::expected<void, std::string> PortAudioInputStream::close_handle(CloseReason reason) {
    PaError result = handle_->close();
    handle_.reset();
    close_reason_ = reason;
    if (result != paNoError) return std::unexpected(portaudio_error_text(result));
    return {};
}
