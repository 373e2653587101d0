#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings_record.h"

// One block of a recording: 1024 frames of 16-bit little-endian mono PCM (2048 bytes).
using AudioBlock = std::vector<std::uint8_t>;
// A recording: its blocks, oldest first.
using AudioBlockList = std::vector<AudioBlock>;

// Sets up the HTTP library; call once at program start, before any thread is started.
void recognition_global_init();

// Turns one finished recording into text through the web speech-recognition service. The service's
// host and key come from the environment (REDEZA_API_HOST, REDEZA_API_KEY).
class RedezaRecognizer {
public:
    RedezaRecognizer(SettingsRecord settings, std::function<void(const std::string&)> play_sound_callback);

    void update_settings(SettingsRecord new_settings);

    // The transcript, or no value once the failure has been reported on standard output ("Error during
    // transcription: ..."). A settings record without "language" is not reported here: it is an error
    // for the caller, whose text is the key's name in single quotes.
    std::expected<std::optional<std::string>, std::string> transcribe_audio(const AudioBlockList& audio_data);
};
