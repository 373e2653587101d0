/*
 * decode_flac gives libFLAC read, write, metadata and error callbacks that all share one Source
 * through the client pointer. read hands out the bytes in order, and metadata copies STREAMINFO's
 * format and notes whether its MD5 is non-zero. write appends channel 0's samples, and error marks
 * the decode as failed. After finish, the result says whether decoding reached the end cleanly and
 * whether the MD5 matched. samples_of joins recorded blocks into 16-bit little-endian samples, and
 * make_recording builds blocks that hold a seeded sweep with noise.
 */
#pragma once

// Decodes a FLAC stream held in memory with libFLAC's own decoder, checking the MD5 in STREAMINFO.

#include <FLAC/stream_decoder.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio_block.h"

struct DecodedFlac {
    bool ok = false;  // decoded to the end with no error
    bool md5_matches = false;
    bool md5_present = false;  // STREAMINFO carries an MD5 (all zero when the encoder could not seek back)
    unsigned sample_rate = 0;
    unsigned channels = 0;
    unsigned bits_per_sample = 0;
    std::uint64_t total_samples = 0;  // as STREAMINFO says
    // Only channel 0, each sample narrowed to 16 bits.
    std::vector<std::int16_t> samples;
};

namespace flac_decoding_detail {

// The bytes not yet read start at position, result fills up as the callbacks run, and failed is
// set by the error callback.
struct Source {
    std::string_view bytes;
    std::size_t position = 0;
    DecodedFlac result;
    bool failed = false;
};

inline FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* count,
                                          void* client) {
    auto& source = *static_cast<Source*>(client);
    // left reaches 0 once every byte has been handed out, which ends the stream.
    const std::size_t left = source.bytes.size() - source.position;
    if (left == 0) {
        *count = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *count = std::min(*count, left);
    std::memcpy(buffer, source.bytes.data() + source.position, *count);
    source.position += *count;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

inline FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const channels[], void* client) {
    auto& source = *static_cast<Source*>(client);
    // Any other channel is dropped.
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
        source.result.samples.push_back(static_cast<std::int16_t>(channels[0][i]));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

inline void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
    auto& source = *static_cast<Source*>(client);
    // Metadata blocks other than STREAMINFO are ignored.
    if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = block->data.stream_info;
    source.result.sample_rate = info.sample_rate;
    source.result.channels = info.channels;
    source.result.bits_per_sample = info.bits_per_sample;
    source.result.total_samples = info.total_samples;
    // md5_present becomes true if any byte of the MD5 is non-zero.
    for (const auto byte : info.md5sum) source.result.md5_present |= byte != 0;
}

inline void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    // Any error the decoder reports marks the whole decode as failed, even if decoding goes on
    // afterwards.
    static_cast<Source*>(client)->failed = true;
}

struct DecoderDeleter {
    // The unique_ptr frees the decoder on every return path, the early return after a failed init
    // included.
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};

}  // namespace flac_decoding_detail

inline DecodedFlac decode_flac(std::string_view bytes) {
    using namespace flac_decoding_detail;
    Source source;
    source.bytes = bytes;
    std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
    // libFLAC accepts settings only before init, so MD5 checking must be switched on here.
    FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
    // The seek, tell, length and eof callbacks are null, so the stream is read strictly forward.
    if (FLAC__stream_decoder_init_stream(decoder.get(), read, nullptr, nullptr, nullptr, nullptr, write,
                                         metadata, error, &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        // A failed init returns an empty result, with ok false.
        return {};
    }
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // finish() compares the MD5 of the decoded samples with STREAMINFO's.
    source.result.md5_matches = FLAC__stream_decoder_finish(decoder.get());
    // ok needs both the end of the stream reached and no error reported; md5_matches is kept apart
    // from it.
    source.result.ok = decoded && !source.failed;
    return source.result;
}

// The samples of a recording as the encoder must see them: its blocks read as one little-endian byte
// string.
inline std::vector<std::int16_t> samples_of(const AudioBlockList& blocks) {
    std::vector<std::uint8_t> joined;
    for (const auto& block : blocks) joined.insert(joined.end(), block.begin(), block.end());
    // An odd trailing byte is dropped, so 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(joined.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: 0x34 then 0x12 give 0x1234, and 0xFF then 0xFF give 0xFFFF, which
        // becomes -1.
        samples[i] =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(joined[2 * i] | (joined[2 * i + 1] << 8)));
    }
    return samples;
}

// Blocks of the given sizes filled with a recognisable signal: a sweep with a little noise.
inline AudioBlockList make_recording(const std::vector<std::size_t>& block_sizes, std::uint32_t seed = 1) {
    AudioBlockList blocks;
    std::uint32_t state = seed;
    std::size_t byte_index = 0;
    int sample = 0;
    for (const std::size_t size : block_sizes) {
        AudioBlock block(size);
        for (auto& byte : block) {
            // A new sample is computed at each even byte, which takes its low byte; the next byte
            // takes its high byte. With an odd block size, a sample therefore spans two blocks.
            if (byte_index % 2 == 0) {
                const double t = static_cast<double>(byte_index / 2);
                // The generator steps once per sample. state >> 26 keeps its top 6 bits, 0 to 63,
                // so subtracting 32 adds noise from -32 to 31 to a sweep of amplitude 9000 whose
                // frequency rises with t.
                state = state * 1664525u + 1013904223u;
                sample = static_cast<int>(9000.0 * std::sin(t * (0.01 + t * 2e-7))) +
                         static_cast<int>(state >> 26) - 32;
            }
            byte = static_cast<std::uint8_t>(byte_index % 2 == 0 ? sample & 0xFF : (sample >> 8) & 0xFF);
            ++byte_index;
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// `count` full blocks of 1024 frames.
inline AudioBlockList make_recording(std::size_t count, std::uint32_t seed = 1) {
    // Each frame is one 16-bit sample, which makes 2048 bytes per block.
    return make_recording(std::vector<std::size_t>(count, 2048), seed);
}
