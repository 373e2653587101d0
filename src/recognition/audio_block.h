#pragma once

#include <cstdint>
#include <vector>

// One block of a recording: RECORDING_FORMAT.frames_per_block frames of PCM in that format.
using AudioBlock = std::vector<std::uint8_t>;
// A recording: its blocks, oldest first.
using AudioBlockList = std::vector<AudioBlock>;
