#pragma once

#include <wx/frame.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio_capture.h"
#include "audio_manager.h"
#include "hotkey_manager.h"
#include "keyboard_facility.h"
#include "redeza_recognizer.h"
#include "settings_manager.h"
#include "settings_record.h"
#include "tray_owner.h"
#include "typing_turns.h"

class TaskbarIcon;
class FrameGate;

// The settings file, in the current working directory.
inline constexpr const char* SETTINGS_FILE = "settings.json";

// The hidden top-level window that owns everything else: the settings, the tray icon, the hotkey, the
// cue player, the recognizer, the recording state and the audio-capture instance. Its toggle turns two
// presses of the hotkey into typed text.
class MainFrame : public wxFrame, public TrayOwner {
public:
    // Where the frame's parts come from; tests hand in fakes for what cannot run here.
    struct Services {
        AudioCaptureFactory audio_capture = create_audio_capture_instance;
        std::function<std::unique_ptr<AudioManager>()> make_audio_manager = [] {
            return std::make_unique<AudioManager>();
        };
        std::function<KeyboardFacility&()> keyboard = platform_keyboard_facility;
        // Ends the process once the close handler is done; background threads are not waited for.
        std::function<void()> end_process;
        // The pause after each typed character.
        std::chrono::milliseconds typing_pause{50};
        // Starts the recording and transcription threads; throws std::system_error when no thread can be
        // created.
        std::function<std::thread(std::move_only_function<void()>)> start_thread =
            [](std::move_only_function<void()> body) { return std::thread(std::move(body)); };
    };

    // Throws std::runtime_error when a part cannot be built; what was built before is released first.
    MainFrame();
    explicit MainFrame(Services services);
    // Stops a running recording; running transcriptions are not waited for (see FrameGate).
    ~MainFrame() override;

    // The close handler: "Exit" calls it directly, a close event of the frame through the binding.
    void on_close(wxCloseEvent* event);
    // The hotkey callback, on the facility's hotkey thread.
    void toggle_listen();
    void start_recording();
    void stop_recording();
    void play_sound(const std::string& sound_name);
    void on_settings_changed(SettingsRecord new_settings) override;

    // TrayOwner
    wxWindow* dialog_parent() override { return this; }
    SettingsRecord current_settings() const override { return settings.load(); }
    std::expected<void, std::string> save_settings(const SettingsRecord& record) override;
    void on_close() override { on_close(nullptr); }

    bool recording() const { return is_recording.load(); }

private:
    void build();
    void release_after_failed_start();
    void _record_audio(std::shared_ptr<InputStream> recording_stream, std::shared_ptr<AudioBlockList> blocks);
    // A transcription runs detached and may outlive the frame: it holds what it uses, and reaches the
    // frame only through `gate`, so these two are static.
    static void _transcribe_background(std::shared_ptr<FrameGate> gate,
                                       std::shared_ptr<RedezaRecognizer> recognizer,
                                       std::shared_ptr<AudioBlockList> blocks, TypingTurns::Turn typing_turn);
    static std::expected<void, std::string> _type_text(FrameGate& gate, const std::string& text);

    Services services_;

    std::unique_ptr<SettingsManager> settings_manager;
    // Replaced whole on the main thread; read whole by the hotkey thread at each start.
    std::atomic<SettingsRecord> settings;
    std::unique_ptr<TaskbarIcon> tray_icon;
    std::unique_ptr<HotkeyManager> hotkey_manager;
    std::unique_ptr<AudioManager> audio_manager;
    // Shared with the transcriptions still running.
    std::shared_ptr<RedezaRecognizer> redeza_recognizer;
    std::unique_ptr<AudioCaptureInstance> audio_instance;

    // Presses that come before the frame is complete, or once it is closing, are ignored.
    std::atomic<bool> accepting_presses_{false};
    // One toggle at a time, and never beside the close handler's stop of a running capture.
    std::mutex toggle_mutex_;

    // Written by the hotkey thread; read by the recording thread before each read.
    std::atomic<bool> is_recording{false};
    // The block list of the latest recording. Each recording owns its list: the hotkey thread puts a new
    // one here at each start, and a transcription that ends replaces it only while it still holds that
    // transcription's own list, so a newer recording's blocks are never dropped.
    std::atomic<std::shared_ptr<AudioBlockList>> audio_data;
    // For the hotkey thread only (and the close handler, under toggle_mutex_).
    std::shared_ptr<InputStream> stream;
    std::thread recording_thread;

    // Transcriptions type one after another, in the order their recordings were stopped. Turns are
    // taken on the hotkey thread.
    TypingTurns typing_turns_;
    // The transcriptions' way to the frame, closed when the frame goes.
    std::shared_ptr<FrameGate> gate_;
};
