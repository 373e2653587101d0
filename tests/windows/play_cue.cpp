// Plays the named cues through the program's own cue player, which looks for them beside this
// executable: for the shell test that listens on the PulseAudio speaker's monitor.
//
//   play_cue.exe CUE...      prints "played CUE in N ms" after each one

#include <chrono>
#include <iostream>
#include <string>

#include "audio_manager.h"

int main(int argc, char** argv) {
    AudioManager cues;
    for (int i = 1; i < argc; ++i) {
        auto start = std::chrono::steady_clock::now();
        cues.play_sound(argv[i]);
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << ("played " + std::string(argv[i]) + " in " + std::to_string(elapsed.count()) + " ms\n")
                  << std::flush;
    }
    return 0;
}
