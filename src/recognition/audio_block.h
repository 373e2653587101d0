#pragma once

#include <cstdint>
#include <vector>

// One block of a recording: 1024 frames of 16-bit little-endian mono PCM (2048 bytes).
using AudioBlock = std::vector<std::uint8_t>;
// A recording: its blocks, oldest first.
using AudioBlockList = std::vector<AudioBlock>;
