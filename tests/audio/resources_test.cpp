// The cue sounds and the icon that scripts/make-resources.sh makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "audio_test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path resources = RESOURCES_DIR;

// Upward zero crossings a second over a stretch of samples: the pitch of a pure tone.
double pitch(const std::vector<float>& samples, std::size_t from, std::size_t to, int rate) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    return crossings * static_cast<double>(rate) / static_cast<double>(to - from);
}

struct CueCase {
    const char* file;
    bool rising;
};

void PrintTo(const CueCase& tested, std::ostream* out) {
    *out << tested.file;
}

class CueSoundTest : public ::testing::TestWithParam<CueCase> {};

// Short (the toggle waits for the cue), clearly audible without clipping, no click at either end, and
// start and stop told apart by their direction.
TEST_P(CueSoundTest, IsShortClearAndGoesTheRightWay) {
    int rate = 0;
    auto samples = audio_test::read_samples(resources / GetParam().file, &rate);
    double seconds = static_cast<double>(samples.size()) / rate;
    EXPECT_GE(seconds, 0.05);
    EXPECT_LE(seconds, 0.150);

    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::abs(sample));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 0.95f);
    EXPECT_LT(std::abs(samples.front()), 0.02f);
    EXPECT_LT(std::abs(samples.back()), 0.02f);

    std::size_t third = samples.size() / 3;
    double first = pitch(samples, 0, third, rate);
    double last = pitch(samples, 2 * third, samples.size(), rate);
    EXPECT_GT(first, 200.0);
    EXPECT_GT(last, 200.0);
    if (GetParam().rising)
        EXPECT_GT(last, first * 1.2);
    else
        EXPECT_LT(last * 1.2, first);
}

INSTANTIATE_TEST_SUITE_P(Cues, CueSoundTest,
                         ::testing::Values(CueCase{"start.wav", true}, CueCase{"stop.wav", false}),
                         [](const auto& tested) {
                             return std::string(tested.param.rising ? "Start" : "Stop");
                         });

std::uint32_t little_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// 16, 32 and 48 px images of 32 bits whose alpha channel is used: transparent around the microphone,
// opaque on it.
TEST(IconTest, HoldsThreeSizesWithAlpha) {
    std::ifstream file(resources / "icon.ico", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(little_endian(bytes, 0, 2), 0u);
    EXPECT_EQ(little_endian(bytes, 2, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(little_endian(bytes, 4, 2), 3u);

    std::vector<int> sizes;
    for (std::size_t image = 0; image < 3; ++image) {
        std::size_t entry = 6 + 16 * image;
        int size = bytes.at(entry);
        sizes.push_back(size);
        EXPECT_EQ(bytes.at(entry + 1), size);
        EXPECT_EQ(little_endian(bytes, entry + 6, 2), 32u);
        std::size_t offset = little_endian(bytes, entry + 12, 4);
        // A BITMAPINFOHEADER with 32-bit pixels, bottom row first, blue-green-red-alpha.
        ASSERT_EQ(little_endian(bytes, offset, 4), 40u);
        ASSERT_EQ(little_endian(bytes, offset + 14, 2), 32u);
        std::size_t pixels = offset + 40;
        int transparent = 0;
        int opaque = 0;
        for (int i = 0; i < size * size; ++i) {
            std::uint8_t alpha = bytes.at(pixels + 4 * static_cast<std::size_t>(i) + 3);
            transparent += alpha == 0;
            opaque += alpha == 255;
        }
        EXPECT_GT(transparent, size * size / 4) << size << " px";
        EXPECT_GT(opaque, size * size / 20) << size << " px";
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48}));
}

}  // namespace
