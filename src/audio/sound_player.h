#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

// Plays a sound file synchronously: returns only once the whole sound has been heard, or with the
// playback facility's own text when it cannot be played.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual std::expected<void, std::string> play(const std::filesystem::path& file) = 0;
};

// The platform's player (PortAudio output on Linux, PlaySound on Windows).
std::unique_ptr<SoundPlayer> create_platform_sound_player();
