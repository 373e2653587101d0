/*
 * Encodes recorded PCM into FLAC held entirely in memory. encode_flac configures a libFLAC stream
 * encoder for mono 16-bit samples, then feeds it the bytes of all blocks in order, pairing them
 * into samples and handing them over 4096 at a time. The encoder writes through write_to_memory
 * into a MemoryStream, and on finish it uses seek_in_memory and tell_in_memory to go back and
 * rewrite its header. The buffer filled this way is returned as the encoded stream.
 */
#include "flac_encoding.h"

#include <FLAC/stream_encoder.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The stream being written. The encoder seeks back at the end to rewrite STREAMINFO (total samples,
// MD5, frame sizes), so this is a file-like buffer, not an append-only one.
struct MemoryStream {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};

// After a seek, a write may land before the end: the vector grows only when the write reaches past
// it, and otherwise the bytes already there are overwritten. Running out of memory is reported to
// the encoder as a fatal error.
FLAC__StreamEncoderWriteStatus write_to_memory(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                               std::size_t count, uint32_t, uint32_t, void* client) {
    auto& stream = *static_cast<MemoryStream*>(client);
    try {
        if (stream.position + count > stream.bytes.size()) stream.bytes.resize(stream.position + count);
    } catch (const std::bad_alloc&) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    std::memcpy(stream.bytes.data() + stream.position, buffer, count);
    stream.position += count;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek_in_memory(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
    auto& stream = *static_cast<MemoryStream*>(client);
    // Seeking past the bytes written so far is refused.
    if (offset > stream.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    stream.position = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell_in_memory(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
    *offset = static_cast<const MemoryStream*>(client)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

std::string state_text(const FLAC__StreamEncoder* encoder) {
    return FLAC__stream_encoder_get_resolved_state_string(encoder);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_flac(const AudioBlockList& blocks,
                                                                  unsigned sample_rate) {
    std::size_t total_bytes = 0;
    for (const auto& block : blocks) total_bytes += block.size();
    // Two bytes per sample, mono: 2049 bytes give 1024 samples, and the loop below drops the odd
    // byte.
    const std::size_t total_samples = total_bytes / 2;

    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
    if (!encoder) return std::unexpected(std::string("could not create the FLAC encoder"));
    FLAC__StreamEncoder* const raw = encoder.get();
    // Each setter returns false on failure, so && stops at the first one and the encoder's state
    // text explains it. The sample estimate given here is the exact count.
    const bool configured = FLAC__stream_encoder_set_verify(raw, false) &&
                            FLAC__stream_encoder_set_streamable_subset(raw, true) &&
                            FLAC__stream_encoder_set_channels(raw, 1) &&
                            FLAC__stream_encoder_set_bits_per_sample(raw, 16) &&
                            FLAC__stream_encoder_set_sample_rate(raw, sample_rate) &&
                            FLAC__stream_encoder_set_compression_level(raw, 8) &&
                            FLAC__stream_encoder_set_total_samples_estimate(raw, total_samples);
    if (!configured) return std::unexpected(state_text(raw));

    MemoryStream stream;
    // Room for the worst case (verbatim frames are barely larger than the samples) so that the buffer
    // never moves while it grows; pages that are never written cost no memory.
    stream.bytes.reserve(total_bytes + total_bytes / 64 + 65536);
    const FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
        raw, write_to_memory, seek_in_memory, tell_in_memory, nullptr, &stream);
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        return std::unexpected(std::string(FLAC__StreamEncoderInitStatusString[init]));
    }

    // Samples wait here until 4096 are gathered. Because the stream is mono, each sample is one
    // frame for process_interleaved.
    std::array<FLAC__int32, 4096> samples{};
    std::size_t filled = 0;
    // The low byte of a sample whose high byte is in the next block.
    int pending_low_byte = -1;
    // Hands the gathered samples to the encoder and empties the buffer, whether or not the encoder
    // accepted them.
    auto flush = [&]() {
        const bool ok =
            FLAC__stream_encoder_process_interleaved(raw, samples.data(), static_cast<uint32_t>(filled));
        filled = 0;
        return ok;
    };
    for (const auto& block : blocks) {
        for (const std::uint8_t byte : block) {
            if (pending_low_byte < 0) {
                pending_low_byte = byte;
                continue;
            }
            // Little-endian, low byte first: 0x34 then 0x12 give 0x1234, or 4660, and 0xFE then
            // 0xFF give 0xFFFE, which as int16 is -2.
            samples[filled++] =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(pending_low_byte | (byte << 8)));
            pending_low_byte = -1;
            if (filled == samples.size() && !flush()) return std::unexpected(state_text(raw));
        }
    }
    if (filled > 0 && !flush()) return std::unexpected(state_text(raw));
    // finish writes the last frame and rewrites STREAMINFO through the seek callback, and only
    // after it is the buffer a complete stream.
    if (!FLAC__stream_encoder_finish(raw)) return std::unexpected(state_text(raw));
    return std::move(stream.bytes);
}
