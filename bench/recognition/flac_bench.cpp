// Encoding speed and memory of the recognizer's FLAC step.
//
//   flac_bench            60 s of speech-like audio at level 8: in process against the `flac -8` tool
//                         on the same samples as a WAV file (medians of several runs), then the peak
//                         memory (max RSS) of encoding a 10-minute recording.
//   flac_bench --peak blocks|joined
//                         one 10-minute encoding in this process (used by the run above): from the block
//                         list as the recognizer does it, or after joining the blocks into one copy.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "flac_encoding.h"

// Declared for posix_spawnp, which passes this process's environment on to the spawned tool.
extern char** environ;

namespace {

// One channel of 16-bit samples at this rate, as the WAV header and encode_flac are both told.
constexpr unsigned RATE = 44100;
// An odd count gives median a true middle value: 7 sorted times put the fourth, index 3, in the
// middle.
constexpr int RUNS = 7;

// Speech-like: voiced syllables (a gliding pitch with harmonics shaped by two moving formants) in words
// separated by short pauses, over quiet room noise. Deterministic.
AudioBlockList speech_like(double seconds) {
    const std::size_t frames = static_cast<std::size_t>(seconds * RATE);
    // Rounds up to whole 1024-frame blocks, so the last block is filled with more generated audio.
    // For 60 s that is 2,646,000 frames, or 2584 blocks where 2583.98 would be exact.
    const std::size_t blocks = (frames + 1023) / 1024;
    // Each block holds 1024 little-endian 16-bit samples, so 2048 bytes.
    AudioBlockList recording(blocks, AudioBlock(2048));
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, so every call of speech_like yields the
    // same samples. It returns the top 24 bits of the state divided by 2^24, a value in [0, 1).
    auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    double phase = 0;
    double syllable_left = 0, syllable_length = 1, pause_left = 0;
    double pitch = 120, formant1 = 500, formant2 = 1500;
    double low = 0;
    for (std::size_t i = 0; i < blocks * 1024; ++i) {
        // Noise within ±30 is present in pauses and speech alike.
        double value = (uniform() - 0.5) * 60;  // room noise
        // During a pause only the noise is written, and the pause counts down one sample at a
        // time.
        if (pause_left > 0) {
            pause_left -= 1.0 / RATE;
        } else {
            if (syllable_left <= 0) {
                // A new syllable is 0.12 to 0.30 s long at 95 to 185 Hz. One time in four a pause
                // is set here, so the syllable's voiced part starts only after that pause.
                syllable_length = 0.12 + 0.18 * uniform();
                syllable_left = syllable_length;
                pitch = 95 + 90 * uniform();
                formant1 = 300 + 600 * uniform();
                formant2 = 900 + 1600 * uniform();
                if (uniform() < 0.25) pause_left = 0.1 + 0.4 * uniform();
            }
            // Progress runs from 0 to 1 over the syllable. The sine envelope is 0 at both ends and
            // 1 halfway, so syllables start and end without a jump.
            const double progress = 1 - syllable_left / syllable_length;
            const double envelope = std::sin(std::numbers::pi * progress);
            // The phase is accumulated rather than computed from time, so the pitch glide stays
            // continuous. The pitch falls by up to 10% towards the syllable's end.
            phase += 2 * std::numbers::pi * pitch * (1 - 0.1 * progress) / RATE;
            double voiced = 0;
            for (int harmonic = 1; harmonic <= 20; ++harmonic) {
                const double f = harmonic * pitch;
                // Two resonance peaks shape the harmonics. With pitch 100 and formant1 500,
                // harmonic 5 gets 1 from the first peak, while harmonic 8 at 800 Hz gets 1/(1+4) =
                // 0.2.
                const double gain = 1 / (1 + std::pow((f - formant1) / 150, 2)) +
                                    0.5 / (1 + std::pow((f - formant2) / 250, 2));
                voiced += gain * std::sin(harmonic * phase);
            }
            // One-pole smoothing of the noise gives a slow, low-pitched breath component.
            low += 0.2 * ((uniform() - 0.5) - low);  // a little breath
            value += envelope * (5000 * voiced + 2500 * low);
            syllable_left -= 1.0 / RATE;
        }
        // Clamping first keeps the cast to int16 within range.
        const auto sample = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
        const auto bits = static_cast<std::uint16_t>(sample);
        // Sample i goes to block i/1024 at byte 2*(i%1024), low byte first. Sample 1500, for
        // example, goes to bytes 952 and 953 of block 1.
        recording[i / 1024][2 * (i % 1024)] = static_cast<std::uint8_t>(bits & 0xFF);
        recording[i / 1024][2 * (i % 1024) + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return recording;
}

// Sorts a copy and takes the upper middle element.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void write_wav(const std::filesystem::path& path, const AudioBlockList& blocks) {
    std::uint32_t size = 0;
    // The data size is the sum of all block sizes, since WAV keeps it in a 32-bit field.
    for (const auto& block : blocks) size += static_cast<std::uint32_t>(block.size());
    std::ofstream out(path, std::ios::binary);
    // Writes the lowest `bytes` bytes of value, little-endian.
    auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    out << "RIFF";
    // The RIFF size counts everything after this field: the 36 remaining header bytes plus the
    // data.
    put(36 + size, 4);
    out << "WAVEfmt ";
    // The fmt chunk: 16 bytes long, PCM (1), one channel, the rate, RATE*2 bytes per second, 2
    // bytes per frame and 16 bits per sample.
    put(16, 4), put(1, 2), put(1, 2), put(RATE, 4), put(RATE * 2, 4), put(2, 2), put(16, 2);
    out << "data";
    put(size, 4);
    for (const auto& block : blocks)
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
}

// Runs a program and waits for it.
int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp searches PATH for argv[0]. This returns -1 when the spawn or the wait fails, or
    // when the child ends by a signal; otherwise it returns the child's exit code.
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ru_maxrss is the process's peak resident size so far, in KiB on Linux. It never goes down, which
// is why each peak measurement runs in a fresh process.
long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int peak(const std::string& mode) {
    // 600 s makes 26,460,000 frames, or 25,840 blocks.
    AudioBlockList blocks = speech_like(600);
    // Taken before encoding: the peak of generating the recording alone, to compare with the peak
    // after encoding.
    const long recording_kib = max_rss_kib();
    std::size_t size = 0;
    if (mode == "joined") {
        AudioBlockList joined(1);
        // The joined mode holds a second full copy of the audio, about 52.9 MB, alongside the
        // block list.
        for (const auto& block : blocks) joined[0].insert(joined[0].end(), block.begin(), block.end());
        // value() throws when encoding fails, so the process ends abnormally and main reports that
        // the peak run failed.
        size = encode_flac(joined, RATE).value().size();
    } else {
        size = encode_flac(blocks, RATE).value().size();
    }
    // Three numbers on one line, read back in this order by main.
    std::printf("%ld %ld %zu\n", recording_kib, max_rss_kib(), size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any mode other than "joined" encodes from the block list.
    if (argc == 3 && std::string(argv[1]) == "--peak") return peak(argv[2]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--peak blocks|joined]\n", argv[0]);
        return 2;
    }

    const AudioBlockList minute = speech_like(60);
    std::vector<double> in_process;
    std::size_t our_size = 0;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto encoded = encode_flac(minute, RATE);
        in_process.push_back(milliseconds_since(start));
        if (!encoded) {
            std::fprintf(stderr, "encoding failed: %s\n", encoded.error().c_str());
            return 1;
        }
        // Every run encodes the same samples, so the size from the last run stands for all of
        // them.
        our_size = encoded->size();
    }

    const auto directory =
        std::filesystem::temp_directory_path() / ("flac-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const auto wav = directory / "speech.wav";
    const auto flac = directory / "speech.flac";
    write_wav(wav, minute);
    std::vector<double> tool;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // -f is needed because every run overwrites the same output file; -s keeps the tool quiet.
        // The timing includes starting the process and reading the WAV.
        if (run({"flac", "-8", "-f", "-s", "-o", flac.string(), wav.string()}) != 0) {
            std::fprintf(stderr, "the flac tool failed\n");
            return 1;
        }
        tool.push_back(milliseconds_since(start));
    }
    const auto tool_size = std::filesystem::file_size(flac);
    std::filesystem::remove_all(directory);

    std::printf("60 s of speech-like audio, level 8, median of %d runs\n", RUNS);
    std::printf("  in process:  %7.1f ms  (%zu bytes)\n", median(in_process), our_size);
    std::printf("  flac -8:     %7.1f ms  (%ju bytes, with seek table and padding)\n", median(tool),
                static_cast<std::uintmax_t>(tool_size));
    std::printf("  ratio flac -8 / in process: %.2f\n", median(tool) / median(in_process));

    std::printf("10-minute recording (%zu blocks), peak memory (max RSS)\n",
                static_cast<std::size_t>(600 * RATE / 1024 + 1));
    for (const char* mode : {"blocks", "joined"}) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string output =
            (std::filesystem::temp_directory_path() / ("flac-bench-peak-" + std::to_string(getpid())))
                .string();
        // This executable runs itself once per mode, so each peak starts from a fresh process. The
        // paths are single-quoted for the shell, and the output goes to a file.
        const std::string command = "'" + self + "' --peak " + mode + " > '" + output + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "the peak run failed\n");
            return 1;
        }
        long recording_kib = 0, peak_kib = 0;
        std::size_t size = 0;
        // When the file is missing or malformed, the values stay 0.
        std::ifstream(output) >> recording_kib >> peak_kib >> size;
        std::filesystem::remove(output);
        std::printf("  %-7s recording alone %6.1f MB, encoding peak %6.1f MB (stream %.1f MB)\n", mode,
                    recording_kib / 1024.0, peak_kib / 1024.0, size / 1048576.0);
    }
    return 0;
}
