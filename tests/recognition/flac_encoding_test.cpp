#include "flac_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "flac_decoding.h"
#include "test_environment.h"

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

struct Layout {
    const char* name;
    std::vector<std::size_t> block_sizes;
};
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.name;
}

class FlacEncodingLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FlacEncodingLayouts, DecodesToTheSamplesWithTotalAndMd5InStreamInfo) {
    const AudioBlockList blocks = make_recording(GetParam().block_sizes);
    const auto expected = samples_of(blocks);

    const auto encoded = encode_flac(blocks, 44100);
    ASSERT_TRUE(encoded) << encoded.error();
    const DecodedFlac decoded = decode_flac(as_text(*encoded));

    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.sample_rate, 44100u);
    EXPECT_EQ(decoded.channels, 1u);
    EXPECT_EQ(decoded.bits_per_sample, 16u);
    EXPECT_EQ(decoded.total_samples, expected.size());
    EXPECT_TRUE(decoded.md5_present) << "the encoder must seek back to fill in STREAMINFO";
    EXPECT_TRUE(decoded.md5_matches);
    EXPECT_EQ(decoded.samples, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, FlacEncodingLayouts,
    ::testing::Values(Layout{"Empty", {}}, Layout{"OnlyEmptyBlocks", {0, 0}}, Layout{"OneBlock", {2048}},
                      Layout{"TwoSeconds", std::vector<std::size_t>(87, 2048)},
                      // Samples that straddle two blocks, and blocks smaller than a sample.
                      Layout{"OddBlocks", {1, 2047, 3, 0, 1, 2048, 999, 1}},
                      // Half a sample at the very end cannot be encoded and is left out.
                      Layout{"TrailingHalfSample", {2048, 2048, 1}}),
    [](const auto& test) { return std::string(test.param.name); });

// The metadata blocks end where the first audio frame begins.
std::size_t audio_frames_offset(const std::string& stream) {
    std::size_t offset = 4;  // "fLaC"
    while (true) {
        const auto header = static_cast<unsigned char>(stream.at(offset));
        const std::size_t length = (static_cast<unsigned char>(stream.at(offset + 1)) << 16) |
                                   (static_cast<unsigned char>(stream.at(offset + 2)) << 8) |
                                   static_cast<unsigned char>(stream.at(offset + 3));
        offset += 4 + length;
        if (header & 0x80) return offset;
    }
}

std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}

std::string wav_of(const AudioBlockList& blocks) {
    std::string pcm;
    for (const auto& block : blocks) pcm.append(block.begin(), block.end());
    auto little = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
        return out;
    };
    const auto size = static_cast<std::uint32_t>(pcm.size());
    return "RIFF" + little(36 + size, 4) + "WAVEfmt " + little(16, 4) + little(1, 2) + little(1, 2) +
           little(44100, 4) + little(88200, 4) + little(2, 2) + little(16, 2) + "data" + little(size, 4) +
           pcm;
}

// The flac tool at -8 and the encoder in process must produce the same audio frames, byte for byte:
// the compression level really is the highest one, and the tool accepts our stream as sound.
TEST(FlacEncoding, SameAudioFramesAsTheFlacToolAtLevel8AndPassesItsTest) {
    TemporaryDirectory directory;
    const AudioBlockList blocks = make_recording(130);  // about 3 s
    const auto encoded = encode_flac(blocks, 44100);
    ASSERT_TRUE(encoded) << encoded.error();
    write_file("ours.flac", as_text(*encoded));
    write_file("input.wav", wav_of(blocks));

    ASSERT_EQ(std::system("flac -s -f -8 -o tool.flac input.wav"), 0);
    const std::string ours = as_text(*encoded);
    const std::string tool = read_file("tool.flac");
    EXPECT_EQ(ours.substr(audio_frames_offset(ours)), tool.substr(audio_frames_offset(tool)));

    // -t warns (on standard error) about a stream without an MD5 signature; treat any output as failure.
    ASSERT_EQ(std::system("flac -s -t ours.flac 2> warnings.txt"), 0);
    EXPECT_EQ(read_file("warnings.txt"), "");
}

TEST(FlacEncoding, AnEmptyRecordingIsAValidStreamThatTheFlacToolAccepts) {
    TemporaryDirectory directory;
    const auto encoded = encode_flac({}, 44100);
    ASSERT_TRUE(encoded) << encoded.error();
    write_file("empty.flac", as_text(*encoded));
    // A total of 0 samples reads as "unknown" in FLAC, which the tool mentions; nothing else may be wrong.
    ASSERT_EQ(std::system("flac -s -t empty.flac 2> warnings.txt"), 0);
    EXPECT_EQ(
        read_file("warnings.txt"),
        "empty.flac: WARNING, cannot check total number of samples since it was unset in the STREAMINFO\n");
}

}  // namespace
