#include "portaudio_session.h"

#include <utility>

std::mutex& portaudio_lock() {
    static std::mutex lock;
    return lock;
}

PaError initialize_portaudio() {
    static std::once_flag silenced;
    std::call_once(silenced, silence_audio_backend_messages);
    return Pa_Initialize();
}

namespace {

// Its own lock, since a stream is given up by a thread that must not wait for PortAudio's.
std::mutex given_up_mutex;
// Guarded by given_up_mutex: abandoned streams whose stuck call has not returned yet, and the
// terminations put off until none is left.
int given_up_streams = 0;
int deferred_terminations = 0;

}  // namespace

void terminate_portaudio() {
    {
        // Checked before PortAudio's lock is taken: a stream given up in its close holds that lock.
        std::lock_guard counts(given_up_mutex);
        if (given_up_streams > 0) {
            ++deferred_terminations;
            return;
        }
    }
    std::lock_guard lock(portaudio_lock());
    Pa_Terminate();
}

void portaudio_stream_given_up() {
    std::lock_guard counts(given_up_mutex);
    ++given_up_streams;
}

void portaudio_given_up_stream_returned(PaStream* stream, bool already_closed) {
    std::lock_guard lock(portaudio_lock());
    if (!already_closed) Pa_CloseStream(stream);
    int terminations = 0;
    {
        std::lock_guard counts(given_up_mutex);
        if (--given_up_streams == 0) terminations = std::exchange(deferred_terminations, 0);
    }
    for (; terminations > 0; --terminations) Pa_Terminate();
}

std::string portaudio_error_text(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text != nullptr ? text : "PortAudio error " + std::to_string(error);
}
