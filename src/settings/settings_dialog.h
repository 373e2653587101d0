#pragma once

#include <wx/dialog.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio_capture.h"
#include "settings_record.h"

class wxComboBox;
class wxCommandEvent;

// The modal "Settings" dialog: the recognition language and the audio input device. Built on a settings
// record, shown with ShowModal, read with get_settings after wxID_OK, disposed of with Destroy.
// It lists devices through an audio-capture instance of its own, terminated when the dialog is released;
// the caller's instance is never touched.
class SettingsDialog : public wxDialog {
public:
    // Throws std::runtime_error when the record cannot be shown: not a key/value record, no "language",
    // a language tag the table lacks (the lookup is exact), no "input_device_index"; or when the audio
    // layer cannot be opened or listed. A device index that no capture device carries is no error: the
    // device list then shows no selection.
    SettingsDialog(wxWindow* parent, SettingsRecord settings,
                   AudioCaptureFactory audio_factory = create_audio_capture_instance);
    ~SettingsDialog() override;

    SettingsDialog(const SettingsDialog&) = delete;
    SettingsDialog& operator=(const SettingsDialog&) = delete;

    // A new record, "language" then "input_device_index", from what the two lists show. A device text
    // that names no listed device gives index 0; of several devices with that name, the first one's
    // index. Fails when the language text is no display name of the table.
    std::expected<SettingsRecord, std::string> get_settings() const;

    void OnOK(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    // Set by the constructor and only read afterwards; the caller may read them too.
    // The record the dialog was opened on: the caller's own, never changed.
    SettingsRecord settings;
    // The capture devices offered, in device-index order.
    std::vector<DeviceRecord> devices;
    // Children of the dialog's panel: the toolkit owns them.
    wxComboBox* language_combo = nullptr;
    wxComboBox* device_combo = nullptr;

private:
    std::vector<DeviceRecord> _get_audio_devices();
    std::string _get_device_name_from_index(const nlohmann::ordered_json& index) const;

    std::vector<std::string> language_names;
    std::unique_ptr<AudioCaptureInstance> audio_instance;
};
