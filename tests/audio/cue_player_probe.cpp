// Builds the cue player as the program does and prints what it found, one "cue=path" line each.
#include <iostream>

#include "audio_manager.h"

int main() {
    AudioManager audio_manager;
    for (const auto& [name, path] : audio_manager.sounds)
        std::cout << (name + "=" + path + "\n") << std::flush;
    return 0;
}
