#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_capture.h"

// A stand-in audio capture layer with a device list of the test's choosing (duplicate names, output-only
// devices, names that differ only in letter case: cases the test sound server cannot show). It counts the
// instances made and terminated.
struct FakeAudioLayer {
    std::vector<DeviceRecord> devices;
    std::string open_error;   // the factory fails with this text when not empty
    std::string count_error;  // device_count fails with this text when not empty
    int info_error_at = -1;   // device_info fails for this index
    int instances_made = 0;
    int instances_terminated = 0;

    static DeviceRecord device(int index, std::string name, int input_channels, int output_channels = 0) {
        DeviceRecord record;
        record.index = index;
        record.structVersion = 2;
        record.name = std::move(name);
        record.maxInputChannels = input_channels;
        record.maxOutputChannels = output_channels;
        record.defaultSampleRate = 44100;
        return record;
    }

    static AudioCaptureFactory factory(std::shared_ptr<FakeAudioLayer> layer);
};

class FakeAudioInstance : public AudioCaptureInstance {
public:
    explicit FakeAudioInstance(std::shared_ptr<FakeAudioLayer> layer) : layer_(std::move(layer)) {
        ++layer_->instances_made;
    }
    ~FakeAudioInstance() override { terminate(); }
    void terminate() override {
        if (terminated_) return;
        terminated_ = true;
        ++layer_->instances_terminated;
    }
    std::expected<int, std::string> device_count() override {
        if (!layer_->count_error.empty()) return std::unexpected(layer_->count_error);
        return static_cast<int>(layer_->devices.size());
    }
    std::expected<DeviceRecord, std::string> device_info(int index) override {
        if (index == layer_->info_error_at) return std::unexpected("Device unavailable");
        if (index < 0 || index >= static_cast<int>(layer_->devices.size()))
            return std::unexpected("Invalid device");
        return layer_->devices[static_cast<std::size_t>(index)];
    }
    std::expected<std::shared_ptr<InputStream>, std::string> open_input(
        const InputStreamParameters&) override {
        return std::unexpected("The fake layer captures nothing");
    }

private:
    std::shared_ptr<FakeAudioLayer> layer_;
    bool terminated_ = false;
};

inline AudioCaptureFactory FakeAudioLayer::factory(std::shared_ptr<FakeAudioLayer> layer) {
    return [layer]() -> std::expected<std::unique_ptr<AudioCaptureInstance>, std::string> {
        if (!layer->open_error.empty()) return std::unexpected(layer->open_error);
        return std::make_unique<FakeAudioInstance>(layer);
    };
}
