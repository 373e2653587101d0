#pragma once

#include <portaudio.h>

#include <mutex>
#include <string>

// PortAudio's global calls (initialise, terminate, device queries, open and close) are not
// thread-safe, and the capture instances and the cue player make them from different threads: every
// such call is made under this lock. Blocking reads and writes on one stream are not, so that a read
// never holds up another instance.
std::mutex& portaudio_lock();

// Pa_Initialize, with the host APIs' own printing on standard error silenced first. The caller holds
// portaudio_lock(). Each success is balanced by one Pa_Terminate.
PaError initialize_portaudio();

// Pa_Terminate, balancing one initialize_portaudio(). While a given-up stream (below) is still inside
// PortAudio, the termination waits until that stream's stuck call has returned: terminating closes every
// open stream, and would block on that one. Takes portaudio_lock() itself.
void terminate_portaudio();

// Records that a stream stopped responding inside PortAudio and was abandoned to its stuck call.
void portaudio_stream_given_up();

// Called on the abandoned stream's own thread once its stuck call has returned: closes the stream
// (unless the stuck call was its close) and makes the terminations that waited for it.
void portaudio_given_up_stream_returned(PaStream* stream, bool already_closed);

// Quiets the messages that the host APIs' libraries print on standard error while PortAudio probes
// them (ALSA and JACK on Linux). Called once, before the first initialisation.
void silence_audio_backend_messages();

// PortAudio's own text for an error code.
std::string portaudio_error_text(PaError error);
