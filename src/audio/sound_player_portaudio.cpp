#include <sndfile.h>

#include <vector>

#include "portaudio_session.h"
#include "sound_player.h"

namespace {

constexpr unsigned long frames_per_write = 1024;

struct OutputStreamCloser {
    void operator()(PaStream* stream) const {
        std::lock_guard lock(portaudio_lock());
        Pa_CloseStream(stream);
    }
};
using OutputStream = std::unique_ptr<PaStream, OutputStreamCloser>;

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

std::expected<void, std::string> portaudio_failure(PaError error) {
    return std::unexpected(portaudio_error_text(error));
}

// PortAudio is initialised at the first sound and stays so for the player's life: the first
// initialisation lists the devices, which takes 200-400 ms through PulseAudio, and a cue must not wait
// for that each time. Holding PortAudio costs nothing while no sound plays.
class PortAudioSoundPlayer final : public SoundPlayer {
public:
    PortAudioSoundPlayer() = default;
    ~PortAudioSoundPlayer() override {
        if (initialised_) terminate_portaudio();
    }
    PortAudioSoundPlayer(const PortAudioSoundPlayer&) = delete;
    PortAudioSoundPlayer& operator=(const PortAudioSoundPlayer&) = delete;

    std::expected<void, std::string> play(const std::filesystem::path& file) override {
        std::lock_guard playing(play_mutex_);
        SF_INFO format{};
        std::unique_ptr<SNDFILE, SoundFileCloser> sound(sf_open(file.c_str(), SFM_READ, &format));
        if (!sound) return std::unexpected(sf_strerror(nullptr));
        if (format.frames == 0) return {};

        OutputStream stream;
        double output_latency = 0;
        {
            std::lock_guard lock(portaudio_lock());
            if (!initialised_) {
                PaError initialised = initialize_portaudio();
                if (initialised != paNoError) return portaudio_failure(initialised);
                initialised_ = true;
            }
            PaDeviceIndex device = Pa_GetDefaultOutputDevice();
            // What Pa_OpenDefaultStream reports when there is no output device at all.
            if (device == paNoDevice) return portaudio_failure(paDeviceUnavailable);
            const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
            if (info == nullptr) return portaudio_failure(paDeviceUnavailable);
            PaStreamParameters output{
                .device = device,
                .channelCount = format.channels,
                .sampleFormat = paFloat32,
                // The low latency keeps the silence written after the sound (below) short.
                .suggestedLatency = info->defaultLowOutputLatency,
                .hostApiSpecificStreamInfo = nullptr,
            };
            PaStream* raw = nullptr;
            PaError opened = Pa_OpenStream(&raw, nullptr, &output, format.samplerate, frames_per_write,
                                           paNoFlag, nullptr, nullptr);
            if (opened != paNoError) return portaudio_failure(opened);
            if (const PaStreamInfo* stream_info = Pa_GetStreamInfo(raw))
                output_latency = stream_info->outputLatency;
            PaError started = Pa_StartStream(raw);
            if (started != paNoError) {
                Pa_CloseStream(raw);
                return portaudio_failure(started);
            }
            stream.reset(raw);  // closed (under the lock) once this scope has let the lock go
        }

        std::vector<float> buffer(frames_per_write * static_cast<std::size_t>(format.channels));
        for (;;) {
            sf_count_t frames = sf_readf_float(sound.get(), buffer.data(), frames_per_write);
            if (frames <= 0) break;
            if (auto written = write(stream.get(), buffer, static_cast<unsigned long>(frames)); !written)
                return written;
        }
        if (sf_error(sound.get()) != SF_ERR_NO_ERROR) return std::unexpected(sf_strerror(sound.get()));

        // Pa_StopStream drops what is still buffered (the last 40-60 ms through PulseAudio): pushing
        // the sound's end out of the buffers with silence makes the return come after the whole sound.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        auto silence = static_cast<unsigned long>(output_latency * format.samplerate) + frames_per_write;
        while (silence > 0) {
            unsigned long frames = std::min(silence, frames_per_write);
            if (auto written = write(stream.get(), buffer, frames); !written) return written;
            silence -= frames;
        }
        if (PaError stopped = Pa_StopStream(stream.get()); stopped != paNoError)
            return portaudio_failure(stopped);
        return {};
    }

private:
    // One sound at a time; guards initialised_ too.
    std::mutex play_mutex_;
    bool initialised_ = false;

    static std::expected<void, std::string> write(PaStream* stream, const std::vector<float>& buffer,
                                                  unsigned long frames) {
        PaError result = Pa_WriteStream(stream, buffer.data(), frames);
        // An underflow only means that the device ran dry for a moment; the sound goes on.
        if (result != paNoError && result != paOutputUnderflowed) return portaudio_failure(result);
        return {};
    }
};

}  // namespace

std::unique_ptr<SoundPlayer> create_platform_sound_player() {
    return std::make_unique<PortAudioSoundPlayer>();
}
