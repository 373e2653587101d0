#include "portaudio_session.h"

// PortAudio's Windows host APIs print nothing of their own.
void silence_audio_backend_messages() {}
