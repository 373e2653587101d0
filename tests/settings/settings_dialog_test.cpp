// The settings dialog in process, on the test display, over a fake audio layer whose device lists show
// what the test sound server cannot (output-only devices, duplicate names, names that differ in case).

#include "settings_dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_audio_capture.h"
#include "language_codes.h"
#include "test_environment.h"
#include "wx_test_support.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// Shorthand so the device lists below read as index, name, input channels, output channels;
// outputs default to 0, so a call with only inputs makes an input-only device.
DeviceRecord device(int index, std::string name, int inputs, int outputs = 0) {
    return FakeAudioLayer::device(index, std::move(name), inputs, outputs);
}

// Device 0 is output only, as a machine's first device often is.
std::vector<DeviceRecord> standard_devices() {
    // Devices 1 and 2 have inputs and 0 does not, so the dialog's device list has two entries:
    // position 0 is device 1 and position 1 is device 2. For example, the LastLanguage preset's
    // index 2 shows as selection 1.
    return {device(0, "Speakers", 0, 2), device(1, "Built-in Microphone", 2), device(2, "USB Headset", 1, 2)};
}
// Here index 0 has inputs, so a default record with index 0 selects something, unlike with
// standard_devices, where index 0 selects nothing.
std::vector<DeviceRecord> microphone_first() {
    return {device(0, "Built-in Microphone", 2), device(1, "Speakers", 0, 2)};
}
// One microphone reported through two host interfaces.
std::vector<DeviceRecord> duplicate_names() {
    // Devices 1 and 2 share a name. The presets expect index 2 to show position 0, the first entry
    // with that name, and the results expect position 1 to give back index 1.
    return {device(0, "Speakers", 0, 2), device(1, "USB Mic", 1), device(2, "USB Mic", 1)};
}
// Names are compared case-sensitively both ways: index 1 shows position 1, and position 1 gives
// back index 1, not the index-0 entry that differs only in case.
std::vector<DeviceRecord> names_differing_in_case() {
    return {device(0, "usb mic", 1), device(1, "USB Mic", 1)};
}

// Converts toolkit strings to UTF-8 std::string, so gtest compares and prints them as plain text.
std::string text(const wxString& value) {
    return value.utf8_string();
}

// Sends the window manager's close request (the title bar's close box) to a shown top-level window.
// False while no visible window of ours has that title (yet).
bool send_close_request(const std::string& title) {
    // Asks xdotool for visible windows of this very process whose whole title equals `title`; the
    // pattern is anchored by ^ and $. Errors are discarded, so a failed or empty search gives
    // empty output.
    std::string found =
        wx_test::run_command("xdotool search --onlyvisible --pid " + std::to_string(::getpid()) +
                             " --name '^" + title + "$' 2>/dev/null");
    // Empty output means the window is not mapped with that title yet; returning false leaves the
    // caller free to try again later.
    if (found.empty()) return false;
    // std::stoul reads only the leading digits, so when several ids are printed one per line, the
    // first one is used.
    Window window = std::stoul(found);
    // A separate Xlib connection to the default DISPLAY, opened and closed for each request.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        ADD_FAILURE() << "cannot open the display";
        return false;
    }
    XEvent event{};
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW is what a close box sends; the
    // CloseBox case expects the dialog to end with wxID_CANCEL on it.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 declares the data as longs, which matches the data.l fields filled below.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the event to the client that created the destination
    // window, which is this process's toolkit connection.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Pushes the queued request to the server before the connection is closed.
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

}  // namespace

// Each test gets a fresh owner frame and a fresh fake layer. TearDown releases the dialog first,
// while its owner still exists, and only then destroys the owner.
class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DESKTOP();
        ASSERT_TRUE(wx_test::start()) << "cannot start the toolkit on DISPLAY";
        owner = new wxFrame(nullptr, wxID_ANY, "owner");
        // Default device list. Parameterised tests overwrite it before open, because the dialog
        // reads the devices while it is being constructed.
        layer->devices = standard_devices();
    }

    void TearDown() override {
        release();
        // owner is still nullptr only when SetUp stopped before creating it.
        if (owner != nullptr) owner->Destroy();
        // Destroy on a top-level frame only schedules its deletion; processing pending events
        // carries it out. This step is skipped when the toolkit was never started.
        if (wx_test::Cleanup::started) wxTheApp->ProcessPendingEvents();
    }

    // Builds the dialog from a JSON record and gives it this test's fake layer through the
    // factory. The pointer is kept so release and TearDown can destroy it.
    SettingsDialog* open(const json& record) {
        dialog = new SettingsDialog(owner, make_settings_record(record), FakeAudioLayer::factory(layer));
        return dialog;
    }

    // Destroy, then let the toolkit release the dialog object.
    void release() {
        // Does nothing when no dialog is open, so a test may release early and TearDown still call
        // it again.
        if (dialog == nullptr) return;
        // Destroy only queues the top-level window for deletion. Processing pending events and
        // idle time lets the toolkit delete the object, and the release test expects the dialog's
        // audio instance to be terminated then.
        dialog->Destroy();
        dialog = nullptr;
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }

    // The same object sits behind every factory handed to a dialog, so a test can set devices and
    // errors and later read the instance counters.
    std::shared_ptr<FakeAudioLayer> layer = std::make_shared<FakeAudioLayer>();
    wxFrame* owner = nullptr;
    SettingsDialog* dialog = nullptr;
};

// --- presets ---------------------------------------------------------------------------------------

struct PresetCase {
    const char* name;
    const char* record;
    std::vector<DeviceRecord> devices;
    const char* language_shown;
    // Expected combo text; empty when the record's index matches no input device.
    const char* device_shown;
    // Position in the combo box, not a device index; wxNOT_FOUND means nothing is selected.
    int device_selection;
};
void PrintTo(const PresetCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsDialogPresetTest : public SettingsDialogTest,
                                 public ::testing::WithParamInterface<PresetCase> {};

// Checks both the combo's text and the string at its selection, so the language must actually be
// selected, not merely shown as text.
TEST_P(SettingsDialogPresetTest, ShowsTheRecordsLanguageAndDevice) {
    const PresetCase& preset = GetParam();
    // Set before open, because the dialog enumerates the devices when it is built.
    layer->devices = preset.devices;
    open(json::parse(preset.record));

    EXPECT_EQ(text(dialog->language_combo->GetValue()), preset.language_shown);
    EXPECT_EQ(text(dialog->language_combo->GetString(dialog->language_combo->GetSelection())),
              preset.language_shown);
    EXPECT_EQ(text(dialog->device_combo->GetValue()), preset.device_shown);
    EXPECT_EQ(dialog->device_combo->GetSelection(), preset.device_selection);
}

// On standard_devices, index 0 is the output-only Speakers, so nothing is selected. Index 99 lies
// past the list, and the text "1" is not taken as a number, so both select nothing. Key order and
// extra keys do not change what is shown.
INSTANTIATE_TEST_SUITE_P(
    Records, SettingsDialogPresetTest,
    ::testing::Values(
        PresetCase{"DefaultRecordMicrophoneAtZero", R"({"language":"en-US","input_device_index":0})",
                   microphone_first(), "English (United States)", "Built-in Microphone", 0},
        PresetCase{"DefaultRecordOutputOnlyAtZero", R"({"language":"en-US","input_device_index":0})",
                   standard_devices(), "English (United States)", "", wxNOT_FOUND},
        PresetCase{"LastLanguage", R"({"language":"zh-TW","input_device_index":2})", standard_devices(),
                   "Chinese (Traditional, Taiwan)", "USB Headset", 1},
        PresetCase{"NoDevicesAtAll",
                   R"({"language":"en-US","input_device_index":0})",
                   {},
                   "English (United States)",
                   "",
                   wxNOT_FOUND},
        PresetCase{"IndexBeyondTheDevices", R"({"language":"de-DE","input_device_index":99})",
                   standard_devices(), "German (Germany)", "", wxNOT_FOUND},
        PresetCase{"IndexAsText", R"({"language":"de-DE","input_device_index":"1"})", standard_devices(),
                   "German (Germany)", "", wxNOT_FOUND},
        PresetCase{"DuplicateNameShowsTheFirstEntry", R"({"language":"en-US","input_device_index":2})",
                   duplicate_names(), "English (United States)", "USB Mic", 0},
        PresetCase{"NameDifferingInCaseIsNotTaken", R"({"language":"en-US","input_device_index":1})",
                   names_differing_in_case(), "English (United States)", "USB Mic", 1},
        PresetCase{"ExtraKeysIgnored", R"({"input_device_index":1,"extra":[1],"language":"fr-FR"})",
                   standard_devices(), "French (France)", "Built-in Microphone", 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The language combo keeps LANGUAGE_CODES order with no sorting, so entry i is the table's i-th
// display name.
TEST_F(SettingsDialogTest, ListsEveryLanguageInTableOrder) {
    open(json::parse(R"({"language":"en-US","input_device_index":0})"));
    wxComboBox* languages = dialog->language_combo;
    ASSERT_EQ(languages->GetCount(), LANGUAGE_CODES.size());
    for (unsigned i = 0; i < LANGUAGE_CODES.size(); ++i)
        EXPECT_EQ(text(languages->GetString(i)), LANGUAGE_CODES[i].name) << "entry " << i;
    // Pins the table's first name as well, so a reordered table fails here too and not only in the
    // loop.
    EXPECT_EQ(text(languages->GetString(0)), "Arabic (Saudi Arabia)");
}

// Only devices with input channels are kept, in device order and with duplicate names included.
// Each kept record is copied whole, including host API and latency, which the combo box never
// shows.
TEST_F(SettingsDialogTest, ListsWholeRecordsOfInputDevicesOnly) {
    layer->devices = {device(0, "Speakers", 0, 2), device(1, "Mic A", 2), device(2, "Mic B", 1, 2),
                      device(3, "Mic A", 1), device(4, "HDMI", 0, 8)};
    // Non-default values on device 2 reveal any field the dialog fails to copy.
    layer->devices[2].hostApi = 1;
    layer->devices[2].defaultHighInputLatency = 0.25;
    open(json::parse(R"({"language":"en-US","input_device_index":0})"));

    const auto& listed = dialog->devices;
    ASSERT_EQ(listed.size(), 3u);
    // Devices 0 (Speakers) and 4 (HDMI) have no input channels and are skipped.
    const int expected_indices[] = {1, 2, 3};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const DeviceRecord& want = layer->devices[static_cast<std::size_t>(expected_indices[i])];
        EXPECT_EQ(listed[i].index, want.index);
        EXPECT_EQ(listed[i].name, want.name);
        EXPECT_EQ(listed[i].maxInputChannels, want.maxInputChannels);
        EXPECT_EQ(listed[i].maxOutputChannels, want.maxOutputChannels);
        EXPECT_EQ(listed[i].hostApi, want.hostApi);
        EXPECT_EQ(listed[i].defaultHighInputLatency, want.defaultHighInputLatency);
    }
    wxComboBox* devices = dialog->device_combo;
    ASSERT_EQ(devices->GetCount(), 3u);
    EXPECT_EQ(text(devices->GetString(0)), "Mic A");
    EXPECT_EQ(text(devices->GetString(1)), "Mic B");
    EXPECT_EQ(text(devices->GetString(2)), "Mic A");
}

// --- construction failures -------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* record;  // nullptr: no record at all
    // Exact text of the std::runtime_error the constructor must throw.
    const char* message;
};
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsDialogFailureTest : public SettingsDialogTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

// A failed construction must leave the top-level window count unchanged and every audio instance
// it made terminated.
TEST_P(SettingsDialogFailureTest, ThrowsAndLeavesNoWindowNorInstance) {
    const FailureCase& failure = GetParam();
    // Counted before construction, so any window left behind by the throwing constructor shows up
    // as a difference.
    const auto windows_before = wxTopLevelWindows.GetCount();
    SettingsRecord record =
        failure.record ? make_settings_record(json::parse(failure.record)) : SettingsRecord{};

    try {
        dialog = new SettingsDialog(owner, record, FakeAudioLayer::factory(layer));
        // Reached only when nothing was thrown; dialog is then set, and TearDown releases it.
        ADD_FAILURE() << "the dialog was built";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), failure.message);
    }
    // Lets the toolkit finish any deferred destruction before the windows are counted.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(wxTopLevelWindows.GetCount(), windows_before);
    EXPECT_EQ(layer->instances_terminated, layer->instances_made);
}

// Tags are matched exactly: lower case, upper case, unknown tags and display names are all
// rejected. A value that is not text appears in the message as JSON, here 5 without quotes. A
// missing record and an array both give the key/value message.
INSTANTIATE_TEST_SUITE_P(
    Records, SettingsDialogFailureTest,
    ::testing::Values(
        FailureCase{"NoLanguage", R"({"input_device_index":0})", "The settings have no \"language\""},
        FailureCase{"TagInOtherCase", R"({"language":"en-us","input_device_index":0})",
                    "Unknown language tag: \"en-us\""},
        FailureCase{"TagInUpperCase", R"({"language":"EN-US","input_device_index":0})",
                    "Unknown language tag: \"EN-US\""},
        FailureCase{"UnknownTag", R"({"language":"xx-XX","input_device_index":0})",
                    "Unknown language tag: \"xx-XX\""},
        FailureCase{"DisplayNameInPlaceOfTag",
                    R"j({"language":"English (United States)","input_device_index":0})j",
                    "Unknown language tag: \"English (United States)\""},
        FailureCase{"LanguageNotText", R"({"language":5,"input_device_index":0})", "Unknown language tag: 5"},
        FailureCase{"NotAnObject", R"(["en-US",0])", "The settings are not a key/value record"},
        FailureCase{"NoRecord", nullptr, "The settings are not a key/value record"},
        FailureCase{"NoDeviceIndex", R"({"language":"en-US"})",
                    "The settings have no \"input_device_index\""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Each audio step can end the constructor: opening the layer, counting the devices and reading
// device information.
TEST_F(SettingsDialogTest, AudioLayerFailuresEndTheConstruction) {
    const auto record = make_settings_record(json::parse(R"({"language":"en-US","input_device_index":0})"));
    const auto windows_before = wxTopLevelWindows.GetCount();

    // When opening fails, no instance exists, so instances_made stays 0 and nothing needs
    // terminating.
    layer->open_error = "no audio";
    EXPECT_THROW(
        {
            try {
                SettingsDialog failed(owner, record, FakeAudioLayer::factory(layer));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Cannot open the audio layer: no audio");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(layer->instances_made, 0);

    layer->open_error.clear();
    layer->count_error = "host error";
    // The result of new is never stored: the constructor throws first, and the language frees the
    // memory of a new-expression whose constructor throws.
    EXPECT_THROW(new SettingsDialog(owner, record, FakeAudioLayer::factory(layer)), std::runtime_error);
    layer->count_error.clear();
    layer->info_error_at = 1;
    EXPECT_THROW(new SettingsDialog(owner, record, FakeAudioLayer::factory(layer)), std::runtime_error);

    wxTheApp->ProcessPendingEvents();
    // The count and info failures each came after an instance had been made, so 2 made must match
    // 2 terminated.
    EXPECT_EQ(layer->instances_made, 2);
    EXPECT_EQ(layer->instances_terminated, 2);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), windows_before);
}

// --- the result ------------------------------------------------------------------------------------

struct ResultCase {
    const char* name;
    std::vector<DeviceRecord> devices;
    const char* record;
    const char* language_chosen;  // nullptr: left as preset
    int device_chosen;            // position in the device list; wxNOT_FOUND: no selection; -2: as preset
    // Exact JSON text: language comes before input_device_index whatever order the given record
    // used.
    const char* expected;
};
void PrintTo(const ResultCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsDialogResultTest : public SettingsDialogTest,
                                 public ::testing::WithParamInterface<ResultCase> {};

// Picks the language by display name and the device by combo position, then compares the dump of
// get_settings' record.
TEST_P(SettingsDialogResultTest, GivesTagAndIndexInOrder) {
    const ResultCase& result = GetParam();
    layer->devices = result.devices;
    open(json::parse(result.record));
    if (result.language_chosen != nullptr) {
        // The true argument makes the search case-sensitive, so the display name must match
        // exactly.
        int position = dialog->language_combo->FindString(result.language_chosen, true);
        ASSERT_NE(position, wxNOT_FOUND);
        dialog->language_combo->SetSelection(position);
    }
    // -2 leaves the preset selection as it is; wxNOT_FOUND would clear the selection.
    if (result.device_chosen != -2) dialog->device_combo->SetSelection(result.device_chosen);

    auto record = dialog->get_settings();
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ((*record)->dump(), result.expected);
}

// Position 1 on standard_devices is device 2. An empty device selection, from index 99 matching
// nothing or from no devices at all, gives 0. Keys other than the two are dropped from the result.
INSTANTIATE_TEST_SUITE_P(
    Choices, SettingsDialogResultTest,
    ::testing::Values(
        ResultCase{"NothingChanged", microphone_first(), R"({"language":"en-US","input_device_index":0})",
                   nullptr, -2, R"({"language":"en-US","input_device_index":0})"},
        ResultCase{"LanguageAndDeviceChosen", standard_devices(),
                   R"({"language":"en-US","input_device_index":1})", "German (Germany)", 1,
                   R"({"language":"de-DE","input_device_index":2})"},
        ResultCase{"LastLanguage", standard_devices(), R"({"language":"en-US","input_device_index":1})",
                   "Chinese (Traditional, Taiwan)", -2, R"({"language":"zh-TW","input_device_index":1})"},
        ResultCase{"SecondOfTwoSameNamesGivesTheFirst", duplicate_names(),
                   R"({"language":"en-US","input_device_index":1})", nullptr, 1,
                   R"({"language":"en-US","input_device_index":1})"},
        ResultCase{"NamesDifferingInCaseAreDistinct", names_differing_in_case(),
                   R"({"language":"en-US","input_device_index":0})", nullptr, 1,
                   R"({"language":"en-US","input_device_index":1})"},
        ResultCase{"EmptyDeviceTextGivesZero", standard_devices(),
                   R"({"language":"en-US","input_device_index":99})", nullptr, -2,
                   R"({"language":"en-US","input_device_index":0})"},
        ResultCase{"NoDevicesGivesZero",
                   {},
                   R"({"language":"ja-JP","input_device_index":5})",
                   nullptr,
                   -2,
                   R"({"language":"ja-JP","input_device_index":0})"},
        ResultCase{"ExtraKeysDropped", standard_devices(),
                   R"({"input_device_index":2,"x":1,"language":"fr-FR"})", nullptr, -2,
                   R"({"language":"fr-FR","input_device_index":2})"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// get_settings builds a new record on each call. The two results are equal in content but are
// different objects, and the record given to the constructor keeps its text after the language
// change.
TEST_F(SettingsDialogTest, EachResultIsANewRecordAndTheGivenOneStays) {
    const auto given = make_settings_record(json::parse(R"({"language":"en-US","input_device_index":1})"));
    dialog = new SettingsDialog(owner, given, FakeAudioLayer::factory(layer));
    dialog->language_combo->SetSelection(dialog->language_combo->FindString("Italian (Italy)", true));

    auto first = dialog->get_settings();
    auto second = dialog->get_settings();
    ASSERT_TRUE(first && second);
    // Compares the JSON values; the next lines compare the pointers.
    EXPECT_EQ(**first, **second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_NE(first->get(), given.get());
    // The dialog still holds the given record itself, not a copy.
    EXPECT_EQ(dialog->settings.get(), given.get());
    EXPECT_EQ(given->dump(), R"({"language":"en-US","input_device_index":1})");
}

// Once the combo is emptied its text is "", which matches no display name, so get_settings returns
// an error quoting that text.
TEST_F(SettingsDialogTest, LanguageTextThatIsNoDisplayNameGivesNoRecord) {
    open(json::parse(R"({"language":"en-US","input_device_index":1})"));
    // The read-only list keeps a selection once it has one; emptied, it shows no text.
    dialog->language_combo->Clear();
    ASSERT_EQ(text(dialog->language_combo->GetValue()), "");

    auto record = dialog->get_settings();
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), "Unknown language: \"\"");
}

// --- the modal loop --------------------------------------------------------------------------------

enum class Ending { OkButton, CancelButton, CloseBox };

struct EndingCase {
    const char* name;
    Ending ending;
    // Expected ShowModal result; the close box gives wxID_CANCEL, the same as the Cancel button.
    int result;
};
void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << c.name;
}

class SettingsDialogModalTest : public SettingsDialogTest,
                                public ::testing::WithParamInterface<EndingCase> {};

// Script steps run while ShowModal's loop is going: wait until the dialog and OK are on screen,
// change the language and end the dialog one way, then wait until it is no longer modal.
TEST_P(SettingsDialogModalTest, ShowModalGivesTheButtonsResult) {
    const EndingCase& ending = GetParam();
    open(json::parse(R"({"language":"en-US","input_device_index":1})"));
    wxWindow* ok_button = wxWindow::FindWindowByLabel("OK", dialog);
    wxWindow* cancel_button = wxWindow::FindWindowByLabel("Cancel", dialog);
    ASSERT_TRUE(ok_button && cancel_button);

    wx_test::Script script(
        {[&] { return dialog->IsShownOnScreen() && ok_button->IsShownOnScreen(); },
         [&] {
             // The language is changed before the dialog ends, so the record checked below shows
             // the choice is kept whichever way the dialog ends, Cancel included.
             dialog->language_combo->SetSelection(
                 dialog->language_combo->FindString("Polish (Poland)", true));
             switch (ending.ending) {
                 case Ending::OkButton:
                     wx_test::click(ok_button);
                     return true;
                 case Ending::CancelButton:
                     wx_test::click(cancel_button);
                     return true;
                 case Ending::CloseBox:
                     // Gives false while no visible window titled Settings is found yet.
                     return send_close_request("Settings");
             }
             // Not reached by any of the three endings; it keeps every path returning a value.
             return true;
         },
         // Until the modal loop has ended: a lost click or close request then times out instead of hanging.
         [&] { return !dialog->IsModal(); }},
        10s);
    EXPECT_EQ(dialog->ShowModal(), ending.result);
    // The ended loop hides the dialog without destroying it, so get_settings can still be called
    // afterwards.
    EXPECT_FALSE(dialog->IsShown());
    auto record = dialog->get_settings();
    ASSERT_TRUE(record.has_value());
    // The language is the one picked inside the loop, and device index 1 stays as preset.
    EXPECT_EQ((*record)->dump(), R"({"language":"pl-PL","input_device_index":1})");
}

INSTANTIATE_TEST_SUITE_P(Endings, SettingsDialogModalTest,
                         ::testing::Values(EndingCase{"OkButton", Ending::OkButton, wxID_OK},
                                           EndingCase{"CancelButton", Ending::CancelButton, wxID_CANCEL},
                                           EndingCase{"CloseBox", Ending::CloseBox, wxID_CANCEL}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// --- layout ----------------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, LayoutOfWindowsAndSizers) {
    open(json::parse(R"({"language":"en-US","input_device_index":1})"));
    EXPECT_EQ(text(dialog->GetTitle()), "Settings");
    // The dialog has a fixed size of 300 by 250 and no sizer of its own; its single child panel
    // holds the sizers.
    EXPECT_EQ(dialog->GetSize(), wxSize(300, 250));
    EXPECT_EQ(dialog->GetParent(), owner);
    EXPECT_EQ(dialog->GetSizer(), nullptr);
    // wxTAB_TRAVERSAL is masked off, so only the remaining style bits must equal the default
    // dialog style.
    EXPECT_EQ(dialog->GetWindowStyleFlag() & ~wxTAB_TRAVERSAL, static_cast<long>(wxDEFAULT_DIALOG_STYLE));

    ASSERT_EQ(dialog->GetChildren().GetCount(), 1u);
    auto* panel = dynamic_cast<wxPanel*>(dialog->GetChildren().GetFirst()->GetData());
    ASSERT_NE(panel, nullptr);

    // Creation order, which is also the Tab order.
    std::vector<wxWindow*> children(panel->GetChildren().begin(), panel->GetChildren().end());
    // Two labels, two combos and two buttons; children 1 and 3 must be the dialog's own combo
    // members.
    ASSERT_EQ(children.size(), 6u);
    auto* lang_label = dynamic_cast<wxStaticText*>(children[0]);
    auto* device_label = dynamic_cast<wxStaticText*>(children[2]);
    auto* ok_button = dynamic_cast<wxButton*>(children[4]);
    auto* cancel_button = dynamic_cast<wxButton*>(children[5]);
    ASSERT_TRUE(lang_label && device_label && ok_button && cancel_button);
    EXPECT_EQ(text(lang_label->GetLabel()), "Language:");
    EXPECT_EQ(children[1], dialog->language_combo);
    EXPECT_EQ(text(device_label->GetLabel()), "Input Device:");
    EXPECT_EQ(children[3], dialog->device_combo);
    EXPECT_EQ(text(ok_button->GetLabel()), "OK");
    EXPECT_EQ(text(cancel_button->GetLabel()), "Cancel");
    // No standard identifiers: Escape and Enter do not end the dialog by themselves.
    for (wxButton* button : {ok_button, cancel_button}) {
        EXPECT_NE(button->GetId(), wxID_OK);
        EXPECT_NE(button->GetId(), wxID_CANCEL);
    }
    for (wxComboBox* combo : {dialog->language_combo, dialog->device_combo}) {
        // Read-only combos accept only listed values, and without wxCB_SORT the entries keep table
        // order and device order.
        EXPECT_TRUE(combo->HasFlag(wxCB_READONLY));
        EXPECT_FALSE(combo->HasFlag(wxCB_SORT));
    }

    auto* vbox = dynamic_cast<wxBoxSizer*>(panel->GetSizer());
    ASSERT_NE(vbox, nullptr);
    EXPECT_EQ(vbox->GetOrientation(), wxVERTICAL);
    // The expected window, proportion, flags and border of one sizer item; item stays nullptr for
    // the vertical rows, which hold sizers rather than windows.
    struct Row {
        wxObject* item;
        int proportion;
        int flags;
        int border;
    };
    // In each field row the label keeps its width and is centred vertically, while the combo has
    // proportion 1 and takes the remaining width. The button row keeps both buttons at their
    // natural size.
    const std::vector<std::vector<Row>> rows = {
        {{lang_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5}, {dialog->language_combo, 1, wxALL, 5}},
        {{device_label, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5}, {dialog->device_combo, 1, wxALL, 5}},
        {{ok_button, 0, wxALL, 5}, {cancel_button, 0, wxALL, 5}}};
    // The two field rows stretch across the panel with wxEXPAND; the button row is centred with a
    // 10-pixel gap above it.
    const Row vbox_rows[] = {
        {nullptr, 0, wxEXPAND, 0}, {nullptr, 0, wxEXPAND, 0}, {nullptr, 0, wxALIGN_CENTER | wxTOP, 10}};
    ASSERT_EQ(vbox->GetItemCount(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        wxSizerItem* row_item = vbox->GetItem(r);
        EXPECT_EQ(row_item->GetProportion(), vbox_rows[r].proportion) << "row " << r;
        EXPECT_EQ(row_item->GetFlag(), vbox_rows[r].flags) << "row " << r;
        EXPECT_EQ(row_item->GetBorder(), vbox_rows[r].border) << "row " << r;
        auto* hbox = dynamic_cast<wxBoxSizer*>(row_item->GetSizer());
        ASSERT_NE(hbox, nullptr) << "row " << r;
        EXPECT_EQ(hbox->GetOrientation(), wxHORIZONTAL);
        ASSERT_EQ(hbox->GetItemCount(), rows[r].size());
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            wxSizerItem* item = hbox->GetItem(c);
            EXPECT_EQ(item->GetWindow(), rows[r][c].item) << "row " << r << " item " << c;
            EXPECT_EQ(item->GetProportion(), rows[r][c].proportion) << "row " << r << " item " << c;
            EXPECT_EQ(item->GetFlag(), rows[r][c].flags) << "row " << r << " item " << c;
            EXPECT_EQ(item->GetBorder(), rows[r][c].border) << "row " << r << " item " << c;
        }
    }

    // Shown: the panel fills the client area, the combo boxes reach to 5 pixels from its right edge, the
    // button row is centred, the window keeps its size.
    wx_test::Script script({[&] { return dialog->IsShownOnScreen() && ok_button->IsShownOnScreen(); },
                            [&] {
                                EXPECT_EQ(dialog->GetSize(), wxSize(300, 250));
                                EXPECT_EQ(panel->GetSize(), dialog->GetClientSize());
                                const int width = panel->GetClientSize().x;
                                // GetRight() + 1 is the combo's exclusive right edge, which must
                                // sit at width - 5 because of the combo's 5-pixel wxALL border.
                                EXPECT_EQ(dialog->language_combo->GetRect().GetRight() + 1, width - 5);
                                EXPECT_EQ(dialog->device_combo->GetRect().GetRight() + 1, width - 5);
                                // The gap on each side of the button row, minus the 5-pixel
                                // border. Centring may round by one pixel, hence the tolerance of
                                // 1.
                                const int left_gap = ok_button->GetRect().GetLeft() - 5;
                                const int right_gap = width - (cancel_button->GetRect().GetRight() + 1) - 5;
                                EXPECT_LE(std::abs(left_gap - right_gap), 1);
                                // OK's top = device combo's bottom + 1 (exclusive edge) + 5
                                // (combo's bottom border) + 10 (button row's top gap) + 5
                                // (button's top border).
                                EXPECT_EQ(ok_button->GetRect().GetTop(),
                                          dialog->device_combo->GetRect().GetBottom() + 1 + 5 + 10 + 5);
                                // This script only measures, so it ends the modal loop itself.
                                dialog->EndModal(wxID_CANCEL);
                                return true;
                            }},
                           10s);
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
}

// --- release ---------------------------------------------------------------------------------------

TEST_F(SettingsDialogTest, ReleaseTerminatesOnlyTheDialogsOwnInstance) {
    // A second, separate fake layer plays the application's main capture instance.
    auto main_layer = std::make_shared<FakeAudioLayer>();
    main_layer->devices = standard_devices();
    // Calling the factory directly makes an instance outside any dialog.
    auto main_instance = FakeAudioLayer::factory(main_layer)();
    ASSERT_TRUE(main_instance.has_value());

    open(json::parse(R"({"language":"en-US","input_device_index":1})"));
    EXPECT_EQ(layer->instances_made, 1);
    EXPECT_EQ(layer->instances_terminated, 0);
    wx_test::Script script({[&] { return dialog->IsShownOnScreen(); },
                            [&] {
                                dialog->EndModal(wxID_OK);
                                return true;
                            }},
                           10s);
    dialog->ShowModal();
    // Ending the modal loop leaves the dialog's instance alive; only releasing the dialog
    // terminates it.
    EXPECT_EQ(layer->instances_terminated, 0) << "terminated before the dialog was released";

    release();
    EXPECT_EQ(layer->instances_terminated, 1);
    EXPECT_EQ(main_layer->instances_terminated, 0);
    // The main instance still answers after the dialog's instance is gone.
    EXPECT_TRUE((*main_instance)->device_count().has_value());
}

// On the real audio layer and the test sound server: the dialog lists the server's capture devices, and
// releasing it ends only its own instance while the main one goes on capturing on its recording thread.
TEST_F(SettingsDialogTest, ReleaseOnTheRealLayerLeavesTheMainRecordingRunning) {
    // The real layer, not the fake: this instance plays the application's main recorder.
    auto main_instance = create_audio_capture_instance();
    ASSERT_TRUE(main_instance.has_value()) << main_instance.error();
    std::optional<int> microphone;
    auto count = (*main_instance)->device_count();
    ASSERT_TRUE(count.has_value()) << count.error();
    for (int index = 0; index < *count && !microphone; ++index) {
        auto record = (*main_instance)->device_info(index);
        // Takes the first device named "default" that has input channels; indexes whose info
        // cannot be read are passed over.
        if (record && record->name == "default" && record->maxInputChannels > 0) microphone = index;
    }
    ASSERT_TRUE(microphone.has_value()) << "no capture device named \"default\"";
    auto opened = (*main_instance)->open_input({.device_index = *microphone});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::shared_ptr<InputStream> stream = *opened;

    // The recording thread: reads 1024 frames at a time until told to stop or a read fails.
    std::atomic<int> blocks = 0;
    std::atomic<bool> stop = false;
    std::atomic<bool> failed = false;
    // Reads run on their own thread while the dialog is built, shown and released on this one.
    std::thread recording([&] {
        while (!stop) {
            if (!stream->read(1024)) {
                failed = true;
                return;
            }
            ++blocks;
        }
    });
    // Polls every 10 ms for at most 10 s and stops early once a read has failed. The result tells
    // whether the target count was reached.
    auto wait_for_blocks = [&](int target) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (blocks < target && !failed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return blocks >= target;
    };
    // Three blocks show that capture is running before the dialog makes its own instance.
    EXPECT_TRUE(wait_for_blocks(3)) << "the main capture does not run";

    // No factory is passed, so the dialog makes its own instance on the real layer beside the main
    // one.
    dialog = new SettingsDialog(
        owner, make_settings_record(json::parse(R"({"language":"en-US","input_device_index":0})")));
    bool listed = false;
    for (const auto& device : dialog->devices) {
        EXPECT_GT(device.maxInputChannels, 0) << device.name;
        // The device the main stream is using must still appear in the dialog's own enumeration.
        listed = listed || device.index == *microphone;
    }
    EXPECT_TRUE(listed) << "the capture device in use is not listed";
    wx_test::Script script({[&] { return dialog->IsShownOnScreen(); },
                            [&] {
                                wx_test::click(wxWindow::FindWindowByLabel("Cancel", dialog));
                                return true;
                            }},
                           10s);
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    release();

    // Ten more blocks after release show that the dialog's termination left the main instance's
    // stream running.
    const int after_release = blocks;
    EXPECT_TRUE(wait_for_blocks(after_release + 10)) << "the main capture stopped with the dialog";
    EXPECT_FALSE(failed);
    // The thread checks stop between reads, so it ends after at most one more 1024-frame read.
    stop = true;
    recording.join();
    // Stop and close come only after join, so no read is running on the stream at the same time.
    EXPECT_TRUE(stream->stop().has_value());
    EXPECT_TRUE(stream->close().has_value());
}
