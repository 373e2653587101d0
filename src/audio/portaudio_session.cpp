#include "portaudio_session.h"

#include <atomic>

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
std::atomic<bool> stream_given_up{false};
}

void terminate_portaudio() {
    if (stream_given_up) return;
    std::lock_guard lock(portaudio_lock());
    Pa_Terminate();
}

void portaudio_stream_given_up() {
    stream_given_up = true;
}

std::string portaudio_error_text(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text != nullptr ? text : "PortAudio error " + std::to_string(error);
}
