#include "main_frame.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "recording_format.h"
#include "taskbar_icon.h"

namespace {

void print_line(const std::string& line) { std::cout << (line + "\n") << std::flush; }

void end_process_now() {
    // The transcription and hotkey threads are background threads: nothing waits for them.
    std::fflush(nullptr);
    std::_Exit(0);
}

// The device that each recording opens, read from the settings record at every start.
std::expected<int, std::string> input_device_index_of(const SettingsRecord& record) {
    if (!record || !record->is_object()) return std::unexpected(std::string("the settings are not a JSON object"));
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

// The code points of a UTF-8 text, each as its own UTF-8 string.
std::vector<std::string> split_code_points(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        if (i + length > text.size()) length = text.size() - i;
        characters.push_back(text.substr(i, length));
        i += length;
    }
    return characters;
}

}  // namespace

MainFrame::MainFrame() : MainFrame(Services{}) {}

MainFrame::MainFrame(Services services)
    : wxFrame(nullptr, wxID_ANY, "Vorede vu Deru", wxDefaultPosition, wxDefaultSize,
              wxFRAME_NO_TASKBAR | wxSTAY_ON_TOP | wxFRAME_SHAPED),
      services_(std::move(services)) {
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
    hotkey_manager = std::make_unique<HotkeyManager>(settings.load(), [this] { toggle_listen(); },
                                                     services_.keyboard());
    audio_manager = services_.make_audio_manager();
    redeza_recognizer = std::make_unique<RedezaRecognizer>(
        settings.load(), [this](const std::string& sound_name) { play_sound(sound_name); });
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
    if (hotkey_manager) (void)hotkey_manager->stop_listening();
    if (tray_icon) tray_icon->RemoveIcon();
    if (audio_instance) audio_instance->terminate();
}

MainFrame::~MainFrame() {
    accepting_presses_ = false;
    if (hotkey_manager) (void)hotkey_manager->stop_listening();
    {
        std::lock_guard lock(toggle_mutex_);
        if (recording_thread.joinable()) stop_recording();
    }
    std::vector<Transcription> running;
    {
        std::lock_guard lock(transcriptions_mutex_);
        running.swap(transcriptions_);
    }
    for (auto& transcription : running) transcription.thread.join();
    if (audio_instance) audio_instance->terminate();
}

void MainFrame::on_close(wxCloseEvent* /*event*/) {
    accepting_presses_ = false;
    tray_icon->RemoveIcon();
    Destroy();
    // A failing step is reported and the shutdown goes on, so that "Exit" always ends the program.
    if (auto removed = hotkey_manager->stop_listening(); !removed) {
        print_line("Error during shutdown: " + removed.error());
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

    join_finished_transcriptions();
    auto blocks = audio_data.load();
    const std::uint64_t turn = next_typing_turn_++;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard transcriptions_lock(transcriptions_mutex_);
    transcriptions_.push_back({std::thread([this, blocks, turn, finished] {
                                   _transcribe_background(blocks, turn);
                                   *finished = true;
                               }),
                               finished});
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
        print_line("Error during recording: " + opened.error());
        is_recording = false;
        return;
    }
    stream = *opened;
    recording_thread = std::thread(&MainFrame::_record_audio, this, stream, blocks);
}

void MainFrame::_record_audio(std::shared_ptr<InputStream> recording_stream,
                              std::shared_ptr<AudioBlockList> blocks) {
    try {
        while (is_recording) {
            auto block = recording_stream->read(RECORDING_FORMAT.frames_per_block);
            if (!block) {
                // The flag stays set: the next press stops and transcribes what was captured.
                print_line("Error during recording: " + block.error());
                break;
            }
            blocks->push_back(std::move(*block));
        }
    } catch (const std::exception& error) {
        print_line(std::string("Error during recording: ") + error.what());
    }
    if (auto stopped = recording_stream->stop(); !stopped) print_line("Error during recording: " + stopped.error());
    if (auto closed = recording_stream->close(); !closed) print_line("Error during recording: " + closed.error());
}

void MainFrame::stop_recording() {
    is_recording = false;
    if (recording_thread.joinable()) recording_thread.join();
}

void MainFrame::_transcribe_background(std::shared_ptr<AudioBlockList> blocks, std::uint64_t typing_turn) {
    std::expected<std::optional<std::string>, std::string> result;
    try {
        result = redeza_recognizer->transcribe_audio(*blocks);
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    }

    {
        std::unique_lock lock(typing_mutex_);
        typing_turn_changed_.wait(lock, [&] { return typing_turn_now_ == typing_turn; });
    }
    if (!result) {
        print_line("Error during transcription: " + result.error());
    } else if (*result && !(*result)->empty()) {
        if (auto typed = _type_text(**result); !typed) print_line("Error during transcription: " + typed.error());
    }
    {
        std::lock_guard lock(typing_mutex_);
        ++typing_turn_now_;
    }
    typing_turn_changed_.notify_all();

    auto own = blocks;
    audio_data.compare_exchange_strong(own, std::make_shared<AudioBlockList>());
}

std::expected<void, std::string> MainFrame::_type_text(const std::string& text) {
    auto& keyboard = services_.keyboard();
    for (const auto& character : split_code_points(text)) {
        if (auto typed = keyboard.write(character); !typed) return typed;
        std::this_thread::sleep_for(services_.typing_pause);
    }
    return {};
}

void MainFrame::join_finished_transcriptions() {
    std::lock_guard lock(transcriptions_mutex_);
    std::erase_if(transcriptions_, [](Transcription& transcription) {
        if (!*transcription.finished) return false;
        transcription.thread.join();
        return true;
    });
}

void MainFrame::play_sound(const std::string& sound_name) { audio_manager->play_sound(sound_name); }

void MainFrame::on_settings_changed(SettingsRecord new_settings) {
    settings.store(new_settings);
    redeza_recognizer->update_settings(std::move(new_settings));
}

std::expected<void, std::string> MainFrame::save_settings(const SettingsRecord& record) {
    return settings_manager->save_settings(record);
}
