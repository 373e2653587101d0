#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include "portaudio_session.h"

namespace {

// ALSA's handler is printf-like; the arguments are dropped unread.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}

void ignore_jack_message(const char*) {}

}  // namespace

// Without a sound card or a JACK server, one Pa_Initialize prints about a hundred lines of probing
// failures from these two libraries; PortAudio reports what matters through its own results.
void silence_audio_backend_messages() {
    snd_lib_error_set_handler(ignore_alsa_message);
    jack_set_error_function(ignore_jack_message);
    jack_set_info_function(ignore_jack_message);
}
