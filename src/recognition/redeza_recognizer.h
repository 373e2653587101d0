#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "audio_block.h"
#include "recognition_client.h"
#include "settings_record.h"

// Sets up the HTTP library; call once at program start, before any thread is started.
void recognition_global_init();

// Turns one finished recording into text through the web speech-recognition service. The service's
// host and key come from the environment (REDEZA_API_HOST, REDEZA_API_KEY).
class RedezaRecognizer {
public:
    RedezaRecognizer(SettingsRecord settings, std::function<void(const std::string&)> play_sound_callback);
    // With an explicit service configuration instead of the environment's (tests use a loopback server).
    RedezaRecognizer(SettingsRecord settings, std::function<void(const std::string&)> play_sound_callback,
                     std::expected<ServiceConfig, std::string> service);

    void update_settings(SettingsRecord new_settings);

    // The transcript, or no value once the failure has been reported on standard output ("Error during
    // transcription: ..."). A settings record without "language" is not reported here: it is an error
    // for the caller, whose text is the key's name in single quotes.
    std::expected<std::optional<std::string>, std::string> transcribe_audio(const AudioBlockList& audio_data);

private:
    SettingsRecord current_settings() const;

    // Shared by every transcription; a recognition only reads it.
    const RecognitionClient recognizer;
    // Replaced whole on the main thread; each transcription copies the pointer once, under the lock.
    mutable std::mutex settings_mutex_;
    SettingsRecord settings;
    // Kept for the owner's sake; the recognizer plays no cue.
    std::function<void(const std::string&)> play_sound;
};
