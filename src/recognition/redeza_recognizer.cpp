/*
 * Turns a finished recording into a transcript by taking the current settings' "language" value
 * and passing it, with the audio, to the RecognitionClient. Each outcome is printed on standard
 * output. The settings are swapped under a mutex and copied once per transcription, so
 * update_settings from another thread leaves a running transcription alone.
 */
#include "redeza_recognizer.h"

#include <curl/curl.h>

#include <stdexcept>

#include "standard_output.h"

void recognition_global_init() {
    // The function-local static runs curl_global_init at most once, however often this is called.
    // Its result is kept, so after a failure every later call throws again with the same text.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("could not initialise the HTTP library: ") +
                                 curl_easy_strerror(result));
    }
}

RedezaRecognizer::RedezaRecognizer(SettingsRecord record,
                                   std::function<void(const std::string&)> play_sound_callback)
    : RedezaRecognizer(std::move(record), std::move(play_sound_callback), ServiceConfig::from_environment()) {
}

RedezaRecognizer::RedezaRecognizer(SettingsRecord record,
                                   std::function<void(const std::string&)> play_sound_callback,
                                   std::expected<ServiceConfig, std::string> service)
    : recognizer(std::move(service)),
      settings(std::move(record)),
      play_sound(std::move(play_sound_callback)) {}

void RedezaRecognizer::update_settings(SettingsRecord new_settings) {
    std::lock_guard lock(settings_mutex_);
    settings = std::move(new_settings);
}

SettingsRecord RedezaRecognizer::current_settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings;
}

std::expected<std::optional<std::string>, std::string> RedezaRecognizer::transcribe_audio(
    const AudioBlockList& audio_data) {
    // The record is held for the whole transcription, so a newer one cannot change its language.
    const SettingsRecord record = current_settings();
    if (!record || !record->is_object())
        return std::unexpected(std::string("the settings record is not an object"));
    const auto language = record->find("language");
    if (language == record->end()) return std::unexpected(std::string("'language'"));

    try {
        auto transcript = recognizer.recognize(audio_data, *language);
        if (!transcript) {
            print_line("Error during transcription: ", transcript.error().text);
            // Service errors and thrown exceptions both end here as a printed line and an empty
            // optional, which the caller sees as success with no transcript; only settings
            // problems come back as unexpected.
            return std::nullopt;
        }
        print_line("Transcription:  ", *transcript);
        return std::move(*transcript);
    } catch (const std::exception& error) {
        print_line("Error during transcription: ", error.what());
        return std::nullopt;
    }
}
