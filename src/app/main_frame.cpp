#include "main_frame.h"

#include <cstdio>
#include <stdexcept>

#include "recording_format.h"
#include "standard_output.h"
#include "taskbar_icon.h"
#include "utf8.h"

namespace {

constexpr const char* DURING_RECORDING = "Error during recording: ";
constexpr const char* DURING_TRANSCRIPTION = "Error during transcription: ";

// Stops and closes a stream that nobody reads any more; each step is tried, whatever the other did.
void stop_and_close(InputStream& stream) noexcept {
    try {
        if (auto stopped = stream.stop(); !stopped) print_line(DURING_RECORDING, stopped.error());
    } catch (...) {
        print_line(DURING_RECORDING, current_exception_text());
    }
    try {
        if (auto closed = stream.close(); !closed) print_line(DURING_RECORDING, closed.error());
    } catch (...) {
        print_line(DURING_RECORDING, current_exception_text());
    }
}

void end_process_now() {
    // The transcription and hotkey threads are background threads: nothing waits for them.
    std::fflush(nullptr);
    std::_Exit(0);
}

// The device that each recording opens, read from the settings record at every start.
std::expected<int, std::string> input_device_index_of(const SettingsRecord& record) {
    if (!record || !record->is_object())
        return std::unexpected(std::string("the settings are not a JSON object"));
    const auto found = record->find("input_device_index");
    if (found == record->end()) return std::unexpected(std::string("'input_device_index'"));
    if (!found->is_number_integer()) {
        return std::unexpected("input_device_index " + found->dump() + " is not a device index");
    }
    const auto index = found->get<long long>();
    if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max()) {
        return std::unexpected("input_device_index " + found->dump() + " is not a device index");
    }
    return static_cast<int>(index);
}

}  // namespace

// Transcriptions are not waited for, neither by the close handler nor by the destructor: a recognition
// can take as long as the service does. So each runs detached, owning its blocks, its typing turn and a
// share of the recognizer, and touches the frame itself (its keyboard, its block list) only through this
// gate, one step at a time. The destructor closes the gate first; that waits at most for one step in
// progress (one character being typed), and afterwards no transcription reaches the frame again.
class FrameGate {
public:
    explicit FrameGate(MainFrame& frame) : frame_(&frame) {}

    // Runs `use` with the frame unless it is gone; false when it is.
    bool with_frame(const std::function<void(MainFrame&)>& use) {
        std::lock_guard lock(mutex_);
        if (!frame_) return false;
        use(*frame_);
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        frame_ = nullptr;
    }

private:
    std::mutex mutex_;
    MainFrame* frame_;
};

MainFrame::MainFrame() : MainFrame(Services{}) {}

MainFrame::MainFrame(Services services)
    : wxFrame(nullptr, wxID_ANY, "Vorede vu Deru", wxDefaultPosition, wxDefaultSize,
              wxFRAME_NO_TASKBAR | wxSTAY_ON_TOP | wxFRAME_SHAPED),
      services_(std::move(services)),
      gate_(std::make_shared<FrameGate>(*this)) {
    if (!services_.end_process) services_.end_process = end_process_now;
    try {
        build();
    } catch (...) {
        release_after_failed_start();
        throw;
    }
}

void MainFrame::build() {
    Show(false);
    settings_manager = std::make_unique<SettingsManager>(SETTINGS_FILE);
    auto loaded = settings_manager->load_settings();
    if (!loaded) throw std::runtime_error(loaded.error());
    settings.store(*loaded);
    tray_icon = std::make_unique<TaskbarIcon>(*this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) { on_close(&event); });
    hotkey_manager = std::make_unique<HotkeyManager>(
        settings.load(), [this] { toggle_listen(); }, services_.keyboard());
    audio_manager = services_.make_audio_manager();
    // The recognizer may outlive the frame (a transcription still running), so its cue callback goes
    // through the gate.
    redeza_recognizer =
        std::make_shared<RedezaRecognizer>(settings.load(), [gate = gate_](const std::string& sound_name) {
            gate->with_frame([&](MainFrame& frame) { frame.play_sound(sound_name); });
        });
    is_recording = false;
    audio_data.store(std::make_shared<AudioBlockList>());
    auto instance = services_.audio_capture();
    if (!instance) throw std::runtime_error("the audio layer cannot be used: " + instance.error());
    audio_instance = std::move(*instance);
    stream = nullptr;
    audio_manager->play_sound("start");
    // The hotkey has been live since the manager was built; presses count only from here on.
    accepting_presses_ = true;
}

void MainFrame::release_after_failed_start() {
    gate_->close();
    if (hotkey_manager) (void)hotkey_manager->stop_listening();
    if (tray_icon) tray_icon->RemoveIcon();
    if (audio_instance) audio_instance->terminate();
}

MainFrame::~MainFrame() {
    accepting_presses_ = false;
    gate_->close();
    if (hotkey_manager) (void)hotkey_manager->stop_listening();
    {
        std::lock_guard lock(toggle_mutex_);
        if (recording_thread.joinable()) stop_recording();
    }
    if (audio_instance) audio_instance->terminate();
}

void MainFrame::on_close(wxCloseEvent* /*event*/) {
    accepting_presses_ = false;
    tray_icon->RemoveIcon();
    Destroy();
    // A failing step is reported and the shutdown goes on, so that "Exit" always ends the program.
    if (auto removed = hotkey_manager->stop_listening(); !removed) {
        print_line("Error during shutdown: ", removed.error());
    }
    services_.keyboard().unhook_all();
    {
        // A running capture is stopped before the audio layer goes away under it.
        std::lock_guard lock(toggle_mutex_);
        if (is_recording || recording_thread.joinable()) stop_recording();
    }
    audio_instance->terminate();
    services_.end_process();
}

void MainFrame::toggle_listen() {
    if (!accepting_presses_) return;
    std::lock_guard lock(toggle_mutex_);
    if (!accepting_presses_) return;
    if (!is_recording) {
        start_recording();
        if (is_recording) audio_manager->play_sound("start");
        return;
    }
    stop_recording();
    audio_manager->play_sound("stop");

    auto blocks = audio_data.load();
    try {
        services_
            .start_thread([gate = gate_, recognizer = redeza_recognizer, blocks,
                           turn = typing_turns_.take()]() mutable {
                _transcribe_background(std::move(gate), std::move(recognizer), std::move(blocks),
                                       std::move(turn));
            })
            .detach();
    } catch (...) {
        // The turn went with the body that never ran, so later transcriptions still type.
        print_line(DURING_TRANSCRIPTION, current_exception_text());
        auto own = blocks;
        audio_data.compare_exchange_strong(own, std::make_shared<AudioBlockList>());
    }
}

void MainFrame::start_recording() {
    is_recording = true;
    auto blocks = std::make_shared<AudioBlockList>();
    audio_data.store(blocks);
    auto device_index = input_device_index_of(settings.load());
    std::expected<std::shared_ptr<InputStream>, std::string> opened =
        device_index ? audio_instance->open_input({.format = SampleFormat::Int16,
                                                   .channels = RECORDING_FORMAT.channels,
                                                   .rate = RECORDING_FORMAT.sample_rate,
                                                   .frames_per_buffer = RECORDING_FORMAT.frames_per_block,
                                                   .device_index = *device_index})
                     : std::unexpected(device_index.error());
    if (!opened) {
        // Back to idle, so that the next press tries again.
        print_line(DURING_RECORDING, opened.error());
        is_recording = false;
        return;
    }
    stream = *opened;
    try {
        recording_thread = services_.start_thread(
            [this, recording_stream = stream, blocks] { _record_audio(recording_stream, blocks); });
    } catch (...) {
        // Nobody would read the stream: close it and go back to idle, so that the next press starts afresh.
        print_line(DURING_RECORDING, current_exception_text());
        is_recording = false;
        stop_and_close(*stream);
    }
}

void MainFrame::_record_audio(std::shared_ptr<InputStream> recording_stream,
                              std::shared_ptr<AudioBlockList> blocks) {
    // Nothing may leave the thread: every failure is one line, and the stream is closed in any case.
    try {
        while (is_recording) {
            auto block = recording_stream->read(RECORDING_FORMAT.frames_per_block);
            if (!block) {
                // The flag stays set: the next press stops and transcribes what was captured.
                print_line(DURING_RECORDING, block.error());
                break;
            }
            blocks->push_back(std::move(*block));
        }
    } catch (...) {
        print_line(DURING_RECORDING, current_exception_text());
    }
    stop_and_close(*recording_stream);
}

void MainFrame::stop_recording() {
    is_recording = false;
    if (recording_thread.joinable()) recording_thread.join();
}

void MainFrame::_transcribe_background(std::shared_ptr<FrameGate> gate,
                                       std::shared_ptr<RedezaRecognizer> recognizer,
                                       std::shared_ptr<AudioBlockList> blocks,
                                       TypingTurns::Turn typing_turn) {
    // Nothing may leave the thread: a failure is one line, the turn ends and the block list is replaced
    // on every road.
    try {
        std::expected<std::optional<std::string>, std::string> result;
        try {
            result = recognizer->transcribe_audio(*blocks);
        } catch (...) {
            result = std::unexpected(current_exception_text());
        }
        typing_turn.wait();
        if (!result) {
            print_line(DURING_TRANSCRIPTION, result.error());
        } else if (*result && !(*result)->empty()) {
            if (auto typed = _type_text(*gate, **result); !typed)
                print_line(DURING_TRANSCRIPTION, typed.error());
        }
    } catch (...) {
        print_line(DURING_TRANSCRIPTION, current_exception_text());
    }
    typing_turn.end();

    try {
        gate->with_frame([&](MainFrame& frame) {
            auto own = blocks;
            frame.audio_data.compare_exchange_strong(own, std::make_shared<AudioBlockList>());
        });
    } catch (...) {
        print_line(DURING_TRANSCRIPTION, current_exception_text());
    }
}

std::expected<void, std::string> MainFrame::_type_text(FrameGate& gate, const std::string& text) {
    auto characters = split_utf8(text);
    if (!characters) return std::unexpected(characters.error());
    for (const auto& character : *characters) {
        std::expected<void, std::string> typed;
        std::chrono::milliseconds pause{};
        // Once the frame is gone, the rest of the text is dropped.
        const bool typing = gate.with_frame([&](MainFrame& frame) {
            typed = frame.services_.keyboard().write(character);
            pause = frame.services_.typing_pause;
        });
        if (!typing) return {};
        if (!typed) return typed;
        std::this_thread::sleep_for(pause);
    }
    return {};
}

void MainFrame::play_sound(const std::string& sound_name) {
    audio_manager->play_sound(sound_name);
}

void MainFrame::on_settings_changed(SettingsRecord new_settings) {
    settings.store(new_settings);
    redeza_recognizer->update_settings(std::move(new_settings));
}

std::expected<void, std::string> MainFrame::save_settings(const SettingsRecord& record) {
    return settings_manager->save_settings(record);
}
