#include "audio_manager.h"

#include <stdexcept>

#include "executable_dir.h"
#include "standard_output.h"

namespace {

// Paths travel as UTF-8 text: on Windows, path::string() goes through the ANSI code page, which may not
// hold a folder's name (and may throw), and path(std::string) does not convert back the same way.
std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(const std::string& text) {
    return std::u8string(text.begin(), text.end());
}

}  // namespace

AudioManager::AudioManager() : AudioManager(executable_directory(), create_platform_sound_player()) {}

AudioManager::AudioManager(std::filesystem::path directory, std::unique_ptr<SoundPlayer> player)
    : player_(std::move(player)) {
    if (!player_) throw std::runtime_error("AudioManager needs a sound player");
    _load_sounds(directory);
}

void AudioManager::_load_sounds(const std::filesystem::path& directory) {
    std::filesystem::path absolute = std::filesystem::absolute(directory).lexically_normal();
    try {
        // Any kind of entry counts (a folder named "stop.wav" too): what is there is only found out
        // when the cue is played.
        for (const auto& entry : std::filesystem::directory_iterator(absolute)) {
            const std::filesystem::path name = entry.path().filename();
            if (name == "start.wav" || name == "stop.wav") {
                sounds[utf8_text(name.stem())] = utf8_text(absolute / name);
            }
        }
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("Cannot list the cue sounds' directory " + utf8_text(absolute) + ": " +
                                 error.code().message());
    }
}

void AudioManager::play_sound(const std::string& sound_name) {
    // The caller (start-up, the hotkey thread) hears of no problem: every failure is a line, whatever
    // throws on the way.
    try {
        auto sound = sounds.find(sound_name);
        if (sound == sounds.end()) {
            print_line("sound ", sound_name, " does not exists");
            return;
        }
        if (auto played = player_->play(path_from_utf8(sound->second)); !played) {
            print_line("error playing ", sound_name, " sound: ", played.error());
        }
    } catch (const std::exception& error) {
        print_line("error playing ", sound_name, " sound: ", error.what());
    }
}
