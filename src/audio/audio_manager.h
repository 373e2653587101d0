#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "sound_player.h"

// The cue player: finds "start.wav" and "stop.wav" once, beside the program's executable, and plays a
// cue by name, synchronously. Problems are reported on standard output, never to the caller.
class AudioManager {
public:
    // Looks in the executable's own directory and plays through the platform's player.
    // Throws std::runtime_error when that directory cannot be listed.
    AudioManager();
    // For tests: another directory and player.
    AudioManager(std::filesystem::path directory, std::unique_ptr<SoundPlayer> player);

    void play_sound(const std::string& sound_name);

    // Cue name -> absolute path of its file. Filled by the constructor, only read afterwards.
    std::map<std::string, std::string> sounds;

private:
    void _load_sounds(const std::filesystem::path& directory);

    std::unique_ptr<SoundPlayer> player_;
};
