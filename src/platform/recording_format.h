#pragma once

// The one form of every recording: signed 16-bit little-endian PCM, one channel, 44100 Hz, captured and
// kept in blocks of 1024 frames. The capture opens its streams in it and the recognizer encodes it, so
// both read it from here.
struct RecordingFormat {
    int sample_rate;
    int channels;
    int bytes_per_sample;
    int frames_per_block;

    constexpr int bytes_per_block() const { return frames_per_block * channels * bytes_per_sample; }
};

inline constexpr RecordingFormat RECORDING_FORMAT{
    .sample_rate = 44100, .channels = 1, .bytes_per_sample = 2, .frames_per_block = 1024};
static_assert(RECORDING_FORMAT.bytes_per_block() == 2048);
