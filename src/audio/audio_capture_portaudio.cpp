#include <map>

#include "audio_capture.h"
#include "device_name.h"
#include "portaudio_input_stream.h"
#include "portaudio_session.h"

namespace {

// The instance's set of open streams. Streams reach it through a weak pointer, so a stream may
// outlive its instance.
struct StreamSet {
    std::mutex mutex;
    // Guarded by mutex.
    bool terminated = false;
    std::map<PortAudioInputStream*, std::shared_ptr<PortAudioInputStream>> open;
};

// Closes the stream when the caller's last pointer to it goes.
struct StreamCloser {
    std::shared_ptr<PortAudioInputStream> stream;
    ~StreamCloser() {
        if (stream) (void)stream->close();
    }
};

class PortAudioCaptureInstance final : public AudioCaptureInstance {
public:
    PortAudioCaptureInstance() = default;
    ~PortAudioCaptureInstance() override { terminate(); }
    PortAudioCaptureInstance(const PortAudioCaptureInstance&) = delete;
    PortAudioCaptureInstance& operator=(const PortAudioCaptureInstance&) = delete;

    void terminate() override {
        std::map<PortAudioInputStream*, std::shared_ptr<PortAudioInputStream>> still_open;
        {
            std::lock_guard lock(streams_->mutex);
            if (streams_->terminated) return;
            streams_->terminated = true;
            still_open.swap(streams_->open);
        }
        // Each close waits for a read in progress on that stream; the reader's next read fails at
        // once. Our streams are all closed before PortAudio's count can reach zero, which would
        // otherwise free them under their readers.
        for (auto& [raw, stream] : still_open) stream->close_for_termination();
        terminate_portaudio();
    }

    std::expected<int, std::string> device_count() override {
        std::lock_guard set_lock(streams_->mutex);
        if (streams_->terminated) return std::unexpected(terminated_text);
        std::lock_guard lock(portaudio_lock());
        PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return std::unexpected(portaudio_error_text(count));
        return count;
    }

    std::expected<DeviceRecord, std::string> device_info(int index) override {
        std::lock_guard set_lock(streams_->mutex);
        if (streams_->terminated) return std::unexpected(terminated_text);
        std::lock_guard lock(portaudio_lock());
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) return std::unexpected(portaudio_error_text(paInvalidDevice));
        return DeviceRecord{
            .index = index,
            .structVersion = info->structVersion,
            .name = device_name_as_utf8(info->name != nullptr ? info->name : ""),
            .hostApi = info->hostApi,
            .maxInputChannels = info->maxInputChannels,
            .maxOutputChannels = info->maxOutputChannels,
            .defaultLowInputLatency = info->defaultLowInputLatency,
            .defaultLowOutputLatency = info->defaultLowOutputLatency,
            .defaultHighInputLatency = info->defaultHighInputLatency,
            .defaultHighOutputLatency = info->defaultHighOutputLatency,
            .defaultSampleRate = info->defaultSampleRate,
        };
    }

    std::expected<std::shared_ptr<InputStream>, std::string> open_input(
        const InputStreamParameters& parameters) override {
        if (parameters.channels <= 0) return std::unexpected(portaudio_error_text(paInvalidChannelCount));
        if (parameters.rate <= 0) return std::unexpected(portaudio_error_text(paInvalidSampleRate));
        if (parameters.frames_per_buffer <= 0) return std::unexpected("Invalid number of frames per buffer");

        std::lock_guard set_lock(streams_->mutex);
        if (streams_->terminated) return std::unexpected(terminated_text);
        PaStream* raw_stream = nullptr;
        {
            std::lock_guard lock(portaudio_lock());
            // Pa_GetDeviceInfo returns NULL for an index outside the devices; -1 and -2 have special
            // meanings to Pa_OpenStream, so they are refused here too.
            const PaDeviceInfo* info = Pa_GetDeviceInfo(parameters.device_index);
            if (info == nullptr) return std::unexpected(portaudio_error_text(paInvalidDevice));
            PaStreamParameters input{
                .device = parameters.device_index,
                .channelCount = parameters.channels,
                .sampleFormat = paInt16,
                // The high latency gives the largest buffer, the best guard against an overflow
                // between two blocking reads; it delays nothing, since reads return full buffers.
                .suggestedLatency = info->defaultHighInputLatency,
                .hostApiSpecificStreamInfo = nullptr,
            };
            PaError opened = Pa_OpenStream(&raw_stream, &input, nullptr, parameters.rate,
                                           static_cast<unsigned long>(parameters.frames_per_buffer), paNoFlag,
                                           nullptr, nullptr);
            if (opened != paNoError) return std::unexpected(portaudio_error_text(opened));
            PaError started = Pa_StartStream(raw_stream);
            if (started != paNoError) {
                Pa_CloseStream(raw_stream);
                return std::unexpected(portaudio_error_text(started));
            }
        }

        // From here on a failure (no memory, no thread for the stream) is the open's error, and the
        // stream opened above is closed again: by hand until a handle owns it, by the handle after.
        std::unique_ptr<StreamHandle> handle;
        try {
            handle = make_portaudio_stream_handle(raw_stream, parameters.channels, parameters.rate);
        } catch (const std::exception& error) {
            std::lock_guard lock(portaudio_lock());
            Pa_CloseStream(raw_stream);
            return std::unexpected(std::string("Cannot set up the stream: ") + error.what());
        }
        try {
            return adopt(std::move(handle), parameters.channels);
        } catch (const std::exception& error) {
            return std::unexpected(std::string("Cannot set up the stream: ") + error.what());
        }
    }

    static constexpr const char* terminated_text = "The audio capture instance has been terminated";

private:
    // The caller's pointer closes the stream when its last copy goes; until then the set keeps the
    // stream, so that terminate() can close it. The caller holds streams_->mutex. Whatever throws here
    // leaves the stream out of the set and closed, never half-registered.
    std::shared_ptr<InputStream> adopt(std::unique_ptr<StreamHandle> handle, int channels) {
        std::weak_ptr<StreamSet> set = streams_;
        auto stream = std::make_shared<PortAudioInputStream>(std::move(handle), channels,
                                                             [set](PortAudioInputStream& closed) {
                                                                 if (auto owner = set.lock()) {
                                                                     std::lock_guard lock(owner->mutex);
                                                                     owner->open.erase(&closed);
                                                                 }
                                                             });
        // Made before the stream joins the set, and given the stream only after: a closer that
        // closed under the set's lock, held here, would deadlock.
        auto closer = std::make_shared<StreamCloser>();
        streams_->open.emplace(stream.get(), stream);
        closer->stream = stream;
        return std::shared_ptr<InputStream>(closer, stream.get());
    }

    std::shared_ptr<StreamSet> streams_ = std::make_shared<StreamSet>();
};

}  // namespace

std::expected<std::unique_ptr<AudioCaptureInstance>, std::string> create_audio_capture_instance() {
    std::lock_guard lock(portaudio_lock());
    PaError result = initialize_portaudio();
    if (result != paNoError) return std::unexpected(portaudio_error_text(result));
    return std::make_unique<PortAudioCaptureInstance>();
}
