#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "audio_block.h"

// Encodes a recording of signed 16-bit little-endian mono PCM into one FLAC stream in memory, at the
// encoder's highest compression level. The blocks are read in list order as one byte string (a sample
// may straddle two blocks) without being joined into a second copy; an odd final byte, half a sample,
// is left out. STREAMINFO carries the total sample count and the MD5 of the samples. On failure, the
// encoder's own text.
std::expected<std::vector<std::uint8_t>, std::string> encode_flac(const AudioBlockList& blocks,
                                                                  unsigned sample_rate);
