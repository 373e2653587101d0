#include "portaudio_session.h"

std::mutex& portaudio_lock() {
    static std::mutex lock;
    return lock;
}

PaError initialize_portaudio() {
    static std::once_flag silenced;
    std::call_once(silenced, silence_audio_backend_messages);
    return Pa_Initialize();
}

std::string portaudio_error_text(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text != nullptr ? text : "PortAudio error " + std::to_string(error);
}
