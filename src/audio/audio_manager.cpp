#include "audio_manager.h"

#include <iostream>
#include <stdexcept>

#include "executable_dir.h"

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
            std::string name = entry.path().filename().string();
            if (name == "start.wav" || name == "stop.wav") {
                sounds_[entry.path().stem().string()] = (absolute / name).string();
            }
        }
    } catch (const std::filesystem::filesystem_error& error) {
        throw std::runtime_error("Cannot list the cue sounds' directory " + absolute.string() + ": " +
                                 error.code().message());
    }
}

void AudioManager::play_sound(const std::string& sound_name) {
    auto sound = sounds_.find(sound_name);
    if (sound == sounds_.end()) {
        std::cout << ("sound " + sound_name + " does not exists\n") << std::flush;
        return;
    }
    if (auto played = player_->play(sound->second); !played) {
        std::cout << ("error playing " + sound_name + " sound: " + played.error() + "\n") << std::flush;
    }
}
