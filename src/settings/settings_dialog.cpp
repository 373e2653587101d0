/*
 * Builds a modal dialog that shows the chosen recognition language and input device, and turns the
 * user's picks back into a new settings record. The constructor opens the audio layer, lists the
 * input devices and resolves the record's presets before it creates any control, throwing on any
 * failure. OK and Cancel only end the modal loop with their ids. get_settings reads the two combo
 * texts back and maps them to a language tag and a device index.
 */
#include "settings_dialog.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <stdexcept>
#include <utility>

#include "language_codes.h"

namespace {

wxString from_utf8(std::string_view text) {
    return wxString::FromUTF8(text.data(), text.size());
}

wxArrayString to_choices(const std::vector<std::string>& texts) {
    wxArrayString choices;
    choices.reserve(texts.size());
    for (const auto& text : texts) choices.push_back(from_utf8(text));
    return choices;
}

// A read-only GTK combo box given SetValue also selects an entry that differs only in letter case, so
// presets select the exact entry by position. A text that is no entry leaves the list without selection.
void select_exact(wxComboBox* combo, const std::string& text) {
    int position = combo->FindString(from_utf8(text), /*bCase=*/true);
    if (position != wxNOT_FOUND) combo->SetSelection(position);
}

// Each malformed case throws with a text naming the problem. A non-string language is shown
// through dump, so the number 5 gives "Unknown language tag: 5".
std::string language_tag_of(const SettingsRecord& settings) {
    if (!settings || !settings->is_object())
        throw std::runtime_error("The settings are not a key/value record");
    auto language = settings->find("language");
    if (language == settings->end()) throw std::runtime_error("The settings have no \"language\"");
    if (!language->is_string()) throw std::runtime_error("Unknown language tag: " + language->dump());
    return language->get<std::string>();
}

}  // namespace

SettingsDialog::SettingsDialog(wxWindow* parent, SettingsRecord record, AudioCaptureFactory audio_factory)
    : wxDialog(parent, wxID_ANY, "Settings", wxDefaultPosition, wxSize(300, 250)),
      settings(std::move(record)) {
    // The qualified call reaches the free function, which the member of the same name hides; each
    // view is copied into an owned string.
    for (auto name : ::language_names()) language_names.emplace_back(name);

    auto instance = audio_factory();
    if (!instance) throw std::runtime_error("Cannot open the audio layer: " + instance.error());
    audio_instance = std::move(*instance);
    // This must come before the preset lookup below, since _get_device_name_from_index searches
    // only these devices.
    devices = _get_audio_devices();

    // The presets are looked up before any control exists: a record that cannot be shown then leaves
    // nothing half-built (sizers not yet handed to the panel would leak).
    std::string tag = language_tag_of(settings);
    auto language_name = language_name_for(tag);
    if (!language_name) throw std::runtime_error("Unknown language tag: \"" + tag + "\"");
    auto device_index = settings->find("input_device_index");
    if (device_index == settings->end())
        throw std::runtime_error("The settings have no \"input_device_index\"");
    // An index that matches no listed input device gives an empty name here.
    std::string selected_device_name = _get_device_name_from_index(*device_index);

    // The panel is a child of the dialog and each control a child of the panel, so wx destroys
    // them. The sizer belongs to the panel only once SetSizer runs at the end.
    auto* panel = new wxPanel(this);
    auto* vbox = new wxBoxSizer(wxVERTICAL);

    auto* hbox1 = new wxBoxSizer(wxHORIZONTAL);
    auto* lang_label = new wxStaticText(panel, wxID_ANY, "Language:");
    hbox1->Add(lang_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    language_combo = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                    to_choices(language_names), wxCB_READONLY);
    select_exact(language_combo, std::string(*language_name));
    hbox1->Add(language_combo, 1, wxALL, 5);
    vbox->Add(hbox1, 0, wxEXPAND);

    auto* hbox2 = new wxBoxSizer(wxHORIZONTAL);
    auto* device_label = new wxStaticText(panel, wxID_ANY, "Input Device:");
    hbox2->Add(device_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    std::vector<std::string> device_names;
    for (const auto& device : devices) device_names.push_back(device.name);
    device_combo = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  to_choices(device_names), wxCB_READONLY);
    select_exact(device_combo, selected_device_name);
    hbox2->Add(device_combo, 1, wxALL, 5);
    vbox->Add(hbox2, 0, wxEXPAND);

    auto* hbox3 = new wxBoxSizer(wxHORIZONTAL);
    auto* ok_button = new wxButton(panel, wxID_ANY, "OK");
    ok_button->Bind(wxEVT_BUTTON, &SettingsDialog::OnOK, this);
    auto* cancel_button = new wxButton(panel, wxID_ANY, "Cancel");
    cancel_button->Bind(wxEVT_BUTTON, &SettingsDialog::OnCancel, this);
    hbox3->Add(ok_button, 0, wxALL, 5);
    hbox3->Add(cancel_button, 0, wxALL, 5);
    vbox->Add(hbox3, 0, wxALIGN_CENTER | wxTOP, 10);

    panel->SetSizer(vbox);
}

SettingsDialog::~SettingsDialog() {
    if (audio_instance) audio_instance->terminate();
}

// Keeps only devices with at least one input channel, each with its own index. Positions in this
// list and in the combo box therefore need not equal device indexes: with an output at 0 and a
// microphone at 1, the first listed device has index 1.
std::vector<DeviceRecord> SettingsDialog::_get_audio_devices() {
    std::vector<DeviceRecord> listed;
    auto count = audio_instance->device_count();
    if (!count) throw std::runtime_error("Cannot count the audio devices: " + count.error());
    for (int index = 0; index < *count; ++index) {
        auto device = audio_instance->device_info(index);
        if (!device)
            throw std::runtime_error("Cannot read audio device " + std::to_string(index) + ": " +
                                     device.error());
        if (device->maxInputChannels > 0) listed.push_back(std::move(*device));
    }
    return listed;
}

// Uses JSON equality against each int index, so a number equal to the index matches and a string
// such as "1" does not. The first match wins.
std::string SettingsDialog::_get_device_name_from_index(const nlohmann::ordered_json& index) const {
    for (const auto& device : devices) {
        if (index == device.index) return device.name;
    }
    return {};
}

void SettingsDialog::OnOK(wxCommandEvent&) {
    EndModal(wxID_OK);
}

void SettingsDialog::OnCancel(wxCommandEvent&) {
    EndModal(wxID_CANCEL);
}

std::expected<SettingsRecord, std::string> SettingsDialog::get_settings() const {
    std::string language_text = language_combo->GetValue().utf8_string();
    const LanguageCode* language = nullptr;
    for (const auto& row : LANGUAGE_CODES) {
        if (row.name == language_text) {
            language = &row;
            break;
        }
    }
    // Names are compared exactly, as in language_name_for, so only a table name is accepted.
    if (language == nullptr) return std::unexpected("Unknown language: \"" + language_text + "\"");

    std::string device_text = device_combo->GetValue().utf8_string();
    // A device text found among no listed devices, an empty selection included, falls back to
    // index 0, which need not be an input device. With duplicate names the first device wins.
    int device_index = 0;
    for (const auto& device : devices) {
        if (device.name == device_text) {
            device_index = device.index;
            break;
        }
    }

    // The record is built fresh, so any key in the original settings other than these two is not
    // carried over.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["language"] = std::string(language->tag);
    record["input_device_index"] = device_index;
    return make_settings_record(std::move(record));
}
