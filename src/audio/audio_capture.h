#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recording_format.h"

// Capture devices and blocking input streams, over PortAudio. Several instances may live at once;
// terminating one leaves the others (and their streams) working.

// What the layer reports for one device, fields in PortAudio's order. The program reads `index`,
// `name` (UTF-8) and `maxInputChannels` (above 0 marks a capture device).
struct DeviceRecord {
    int index = 0;
    int structVersion = 0;
    std::string name;
    int hostApi = 0;
    int maxInputChannels = 0;
    int maxOutputChannels = 0;
    double defaultLowInputLatency = 0;
    double defaultLowOutputLatency = 0;
    double defaultHighInputLatency = 0;
    double defaultHighOutputLatency = 0;
    double defaultSampleRate = 0;
};

enum class SampleFormat { Int16 };

struct InputStreamParameters {
    SampleFormat format = SampleFormat::Int16;
    int channels = RECORDING_FORMAT.channels;
    int rate = RECORDING_FORMAT.sample_rate;
    int frames_per_buffer = RECORDING_FORMAT.frames_per_block;
    int device_index = 0;
};

// A blocking input stream, capturing from the moment it was opened. Thread-safe: a stream closed from
// another thread (or by its instance's termination) makes a read in progress or the next read fail at
// once, never crash or spin.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Blocks until `frames` frames have been captured; returns them as bytes (2 per sample). Fails when
    // the input overflowed since the last read, on any other error, and once the stream is closed.
    virtual std::expected<std::vector<std::uint8_t>, std::string> read(int frames) = 0;
    // Stops capturing if the stream is running; else does nothing.
    virtual std::expected<void, std::string> stop() = 0;
    // Closes the stream and takes it out of its instance's set.
    virtual std::expected<void, std::string> close() = 0;
};

// One use of the audio capture layer.
class AudioCaptureInstance {
public:
    // Terminates the instance if that has not been done yet.
    virtual ~AudioCaptureInstance() = default;
    // Closes each of its streams still open, then ends its use of the layer. Later calls do nothing.
    virtual void terminate() = 0;
    virtual std::expected<int, std::string> device_count() = 0;
    // Fails for an index outside 0 .. count-1.
    virtual std::expected<DeviceRecord, std::string> device_info(int index) = 0;
    // Opens and starts a blocking input stream. Fails for an invalid index or a device that cannot
    // capture in this form.
    virtual std::expected<std::shared_ptr<InputStream>, std::string> open_input(
        const InputStreamParameters& parameters) = 0;
};

using AudioCaptureFactory =
    std::function<std::expected<std::unique_ptr<AudioCaptureInstance>, std::string>()>;

// A new instance over PortAudio (initialises it).
std::expected<std::unique_ptr<AudioCaptureInstance>, std::string> create_audio_capture_instance();
