// Not a test: the CPU time used by a process blocked capturing for 10 s (as the recording thread
// does), and by an idle cue player over 10 s after it has played the start cue (it keeps PortAudio
// initialised). Run from the build folder, where the cue files lie, inside tests/desktop-env.sh.
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "audio_capture.h"
#include "audio_manager.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void report(const std::string& what, double cpu, double wall) {
    std::cout << (what + ": " + std::to_string(cpu * 1000) + " ms CPU in " + std::to_string(wall) + " s (" +
                  std::to_string(100 * cpu / wall) + " % of one core)\n")
              << std::flush;
}

}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    auto instance = create_audio_capture_instance();
    if (!instance) {
        std::cout << ("no audio capture instance: " + instance.error() + "\n");
        return 1;
    }
    auto stream = (*instance)->open_input({.device_index = [&] {
        for (int index = 0; index < (*instance)->device_count().value_or(0); ++index) {
            if ((*instance)->device_info(index)->name == "default") return index;
        }
        return 0;
    }()});
    if (!stream) {
        std::cout << ("cannot open the default input: " + stream.error() + "\n");
        return 1;
    }
    (void)(*stream)->read(1024);  // past the start-up backlog

    double cpu = cpu_seconds();
    auto start = Clock::now();
    int blocks = 0;
    while (Clock::now() - start < std::chrono::seconds(10)) {
        if (!(*stream)->read(1024)) break;
        ++blocks;
    }
    report("capture, " + std::to_string(blocks) + " blocks of 1024 frames", cpu_seconds() - cpu,
           std::chrono::duration<double>(Clock::now() - start).count());
    (void)(*stream)->stop();
    (void)(*stream)->close();
    (*instance)->terminate();

    AudioManager audio_manager;
    audio_manager.play_sound("start");
    cpu = cpu_seconds();
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    report("idle cue player", cpu_seconds() - cpu,
           std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}
