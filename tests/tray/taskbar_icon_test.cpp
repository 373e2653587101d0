// The notification-area icon in process, on the test display with its tray host: found in the tray,
// clicked with the real pointer, its menu chosen with the real keyboard, the settings road run against a
// stand-in owner that saves through the real settings store.

#include "taskbar_icon.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_audio_capture.h"
#include "settings_dialog.h"
#include "settings_manager.h"
#include "test_environment.h"
#include "wx_test_support.h"

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The main frame as far as the icon sees it; confirmed records are saved through the real store.
class FakeOwner : public TrayOwner {
public:
    // The frame has no parent, so it is a top-level window of its own; the Settings test checks
    // that the dialog opens with it as parent.
    explicit FakeOwner(SettingsRecord initial) : settings(std::move(initial)) {
        frame = new wxFrame(nullptr, wxID_ANY, "owner");
    }
    // Destroy() only queues the frame for deletion; TearDown pumps pending events and an idle pass
    // after resetting the owner, so the frame is really deleted before the next test starts.
    ~FakeOwner() override { frame->Destroy(); }

    wxWindow* dialog_parent() override { return frame; }
    SettingsRecord current_settings() const override { return settings; }
    // The call is logged before the injected failure is thrown, so a failed apply still shows in
    // calls. The record is stored only after that point, so on failure the owner keeps its old
    // record, as the FailedApplySavesNothing row expects.
    void on_settings_changed(SettingsRecord new_settings) override {
        calls.push_back("on_settings_changed");
        if (!apply_error.empty()) throw std::runtime_error(apply_error);
        applied.push_back(new_settings);
        settings = std::move(new_settings);
    }
    // The attempt and its record are logged even when save_error makes it fail, so tests see what
    // would have been written. Only without an injected error does the real store write
    // settings.json.
    std::expected<void, std::string> save_settings(const SettingsRecord& record) override {
        calls.push_back("save_settings");
        saved.push_back(record);
        if (!save_error.empty()) return std::unexpected(save_error);
        return store.save_settings(record);
    }
    // Removing the icon here stands in for the frame's exit, so the Exit test can see
    // IsIconInstalled() turn false and the tray window go away.
    void on_close() override {
        calls.push_back("on_close");
        if (icon != nullptr) icon->RemoveIcon();
    }

    wxFrame* frame;
    SettingsRecord settings;
    // A relative path: it resolves against the working directory, which SetUp switches to the
    // test's temporary directory before the owner is made, so each test writes its own file.
    SettingsManager store{"settings.json"};
    // Set by make_icon; a test that never makes an icon leaves it null, and on_close then skips
    // the removal.
    TaskbarIcon* icon = nullptr;
    // An empty string means that no failure is injected.
    std::string apply_error, save_error;
    std::vector<std::string> calls;
    std::vector<SettingsRecord> applied, saved;
};

// Only a dialog shown on screen counts, so a script step that waits on this waits until the dialog
// is really up, not just created.
SettingsDialog* shown_settings_dialog() {
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<SettingsDialog*>(window); dialog && dialog->IsShownOnScreen())
            return dialog;
    }
    return nullptr;
}

// Counts every SettingsDialog still among the top-level windows, shown or not, so a zero after
// closing means the dialog was destroyed and not merely hidden.
int settings_dialogs_alive() {
    int count = 0;
    for (wxWindow* window : wxTopLevelWindows) count += dynamic_cast<SettingsDialog*>(window) != nullptr;
    return count;
}

// Binary mode keeps the bytes as they are, so comparisons with expected text also see line
// endings. A file that cannot be opened gives an empty string, because the stream yields nothing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FindString with true matches case-sensitively. ASSERT_NE in this void helper leaves only the
// helper, so the calling step carries on with the test already marked failed.
void choose_language(SettingsDialog* dialog, const char* name) {
    int position = dialog->language_combo->FindString(name, true);
    ASSERT_NE(position, wxNOT_FOUND) << name;
    dialog->language_combo->SetSelection(position);
}

// Captures the whole root window with the import command. Its output is never checked, so a failed
// screenshot does not fail the test.
void screenshot(const std::string& name) {
    std::filesystem::create_directories(TEST_OUTPUT_DIR);
    wx_test::run_command("import -window root '" + std::string(TEST_OUTPUT_DIR) + "/" + name + "' 2>&1");
}

// Runs xdotool while the event loop goes on turning, as a user's input would arrive.
void xdotool(const std::string& arguments) {
    // done is atomic because the runner thread writes it while this thread reads it in the loop.
    std::atomic<bool> done = false;
    // xdotool blocks until it ends, so it runs on its own thread while this thread keeps
    // dispatching the events its input causes. After ten seconds the loop stops, but join still
    // waits for the command.
    std::thread runner([&] {
        wx_test::run_command("xdotool " + arguments + " 2>&1");
        done = true;
    });
    wx_test::pump_events_until([&] { return done.load(); }, 10s);
    runner.join();
}

// Compact JSON with language before the device index; tests compare records' dump() with it, which
// works because ordered_json keeps keys in insertion order.
const char* const DEFAULT_RECORD = R"({"language":"en-US","input_device_index":0})";

// GTK as the toolkit holds it in this process, reached by name: its headers are not needed for the
// few calls that read what the tray icon shows.
struct GtkList {
    // Laid out like GLib's doubly linked list node, so lists that GTK returns can be walked
    // through these fields.
    void* data;
    GtkList* next;
    GtkList* prev;
};

template <typename Function>
Function* gtk_function(const char* name) {
    // RTLD_DEFAULT searches the libraries already loaded in this process; a name that is not found
    // yields nullptr.
    return reinterpret_cast<Function*>(::dlsym(RTLD_DEFAULT, name));
}

// The name of a GTK object's type ("GtkTrayIcon", "GtkWindow", ...).
std::string type_name(void* instance) {
    // Resolved once per process, on the first call.
    static auto* name_of = gtk_function<const char*(void*)>("g_type_name_from_instance");
    // Without the GLib function the name is empty, so no window matches a type name and the
    // lookups below find nothing.
    return name_of != nullptr ? name_of(instance) : "";
}

// The windows of this process that GTK has: each with its type's name.
std::vector<std::pair<void*, std::string>> gtk_toplevels() {
    static auto* list_toplevels = gtk_function<GtkList*()>("gtk_window_list_toplevels");
    static auto* free_list = gtk_function<void(GtkList*)>("g_list_free");
    std::vector<std::pair<void*, std::string>> windows;
    if (list_toplevels == nullptr || free_list == nullptr) return windows;
    // The list holds the toplevels without extra references, so only the list itself is freed, not
    // its elements.
    GtkList* all = list_toplevels();
    for (GtkList* item = all; item != nullptr; item = item->next)
        windows.emplace_back(item->data, type_name(item->data));
    free_list(all);
    return windows;
}

// The tooltip that GTK shows over the icon in the tray: the one set on the status icon's tray window.
std::optional<std::string> tray_icon_tooltip() {
    static auto* tooltip_of = gtk_function<char*(void*)>("gtk_widget_get_tooltip_text");
    static auto* free_text = gtk_function<void(void*)>("g_free");
    if (tooltip_of == nullptr || free_text == nullptr) return std::nullopt;
    // Takes the first GtkTrayIcon. The result is nullopt when the functions or the tray window are
    // not there, and an empty string when the window has no tooltip, so a test can tell those
    // cases apart.
    for (const auto& [window, name] : gtk_toplevels()) {
        if (name != "GtkTrayIcon") continue;
        char* text = tooltip_of(window);
        if (text == nullptr) return std::string();
        std::string tooltip = text;
        // The tooltip text is a new copy owned by the caller, so it is freed once copied into the
        // std::string.
        free_text(text);
        return tooltip;
    }
    return std::nullopt;
}

// The texts of the labels inside a GTK widget, depth first.
void label_texts(void* widget, std::vector<std::string>& texts) {
    static auto* children_of = gtk_function<GtkList*(void*)>("gtk_container_get_children");
    static auto* is_container = gtk_function<int(void*, std::size_t)>("g_type_check_instance_is_a");
    static auto* container_type = gtk_function<std::size_t()>("gtk_container_get_type");
    static auto* text_of = gtk_function<const char*(void*)>("gtk_label_get_text");
    static auto* free_list = gtk_function<void(GtkList*)>("g_list_free");
    // A label is a leaf: its text is taken and nothing below it is searched.
    if (type_name(widget) == "GtkLabel") {
        texts.emplace_back(text_of(widget));
        return;
    }
    // Nonzero when the widget's type derives from GtkContainer; any other widget has no children
    // to walk.
    if (!is_container(widget, container_type())) return;
    GtkList* children = children_of(widget);
    // Recurses into each child in list order, which gives the depth-first order of the texts.
    for (GtkList* child = children; child != nullptr; child = child->next) label_texts(child->data, texts);
    free_list(children);
}

// What the tooltip window that GTK shows under the pointer says, when one is shown.
std::vector<std::string> shown_tooltip_texts() {
    static auto* is_visible = gtk_function<int(void*)>("gtk_widget_get_visible");
    std::vector<std::string> texts;
    for (const auto& [window, name] : gtk_toplevels()) {
        // Hidden tooltip windows are skipped, so an empty result means that no tooltip is on
        // screen right now.
        if (name == "GtkTooltipWindow" && is_visible(window)) label_texts(window, texts);
    }
    return texts;
}

}  // namespace

class TaskbarIconTest : public ::testing::Test {
protected:
    // The order matters. REQUIRE_TEST_DESKTOP may skip or fail before anything is built, and the
    // temporary directory is entered before icon.ico is copied and before the owner's store is
    // made, so both relative paths land in it.
    void SetUp() override {
        REQUIRE_TEST_DESKTOP();
        ASSERT_TRUE(wx_test::start()) << "cannot start the toolkit on DISPLAY";
        directory = std::make_unique<TemporaryDirectory>();
        std::filesystem::copy_file(RESOURCE_DIR "/icon.ico", "icon.ico");
        // Three fake devices. The one with no inputs gets two outputs instead, so the list holds
        // one output-only device and two capture devices.
        layer->devices = {FakeFactoryDevice(0, "Speakers", 0), FakeFactoryDevice(1, "Built-in Microphone", 2),
                          FakeFactoryDevice(2, "USB Headset", 1)};
        owner = std::make_unique<FakeOwner>(make_settings_record(json::parse(DEFAULT_RECORD)));
    }

    // Clearing key_senders joins every jthread, so no xdotool run outlives the test. The icon,
    // made from *owner, is removed and deleted before the owner. wxTheApp is touched only when the
    // toolkit was started, and the pending-event and idle pass lets windows queued by Destroy() be
    // deleted before the directory is left and removed.
    void TearDown() override {
        key_senders.clear();
        if (icon) {
            icon->RemoveIcon();
            icon.reset();
        }
        owner.reset();
        if (wx_test::Cleanup::started) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
        directory.reset();
    }

    static DeviceRecord FakeFactoryDevice(int index, const char* name, int inputs) {
        return FakeAudioLayer::device(index, name, inputs, inputs == 0 ? 2 : 0);
    }

    // The owner gets a pointer to the icon so that on_close can remove it. Both handlers call
    // Skip(), so the icon's own handling still runs after the test has counted the event. Binding
    // on the icon's kept menu lets the tests check which menu was opened.
    void make_icon() {
        icon = std::make_unique<TaskbarIcon>(*owner, FakeAudioLayer::factory(layer));
        owner->icon = icon.get();
        icon->Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent& event) {
            ++left_presses;
            event.Skip();
        });
        icon->menu.get()->Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
            opened_menus.push_back(event.GetMenu());
            event.Skip();
        });
    }

    // The icon's window in the tray (visible, made by this process), once the tray host has embedded it.
    static std::string icon_window_now() {
        // Takes the first window id printed. It is empty while no visible window of this process
        // exists, as before the tray host has embedded the icon.
        std::string window;
        std::istringstream found(wx_test::run_command("xdotool search --onlyvisible --pid " +
                                                      std::to_string(::getpid()) + " 2>/dev/null"));
        found >> window;
        return window;
    }

    std::string find_icon_window() {
        std::string window;
        // Polls while dispatching events, because embedding works through X events that this
        // process must handle. After five seconds it gives up and returns an empty string.
        wx_test::pump_events_until([&] { return !(window = icon_window_now()).empty(); }, 5s);
        return window;
    }

    // Clicks the middle of the icon in the tray with the given mouse button.
    void click_icon(int button) {
        std::string window = find_icon_window();
        ASSERT_FALSE(window.empty()) << "the icon did not appear in the tray";
        // The --shell output has one KEY=value line per field; each is converted to a number, but
        // only X, Y, WIDTH and HEIGHT are kept.
        std::istringstream shell(wx_test::run_command("xdotool getwindowgeometry --shell " + window));
        int x = -1, y = -1, width = 0, height = 0;
        for (std::string line; std::getline(shell, line);) {
            auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            std::string key = line.substr(0, equals);
            int value = std::stoi(line.substr(equals + 1));
            if (key == "X") x = value;
            if (key == "Y") y = value;
            if (key == "WIDTH") width = value;
            if (key == "HEIGHT") height = value;
        }
        // A zero width means that no geometry was read. The ASSERT leaves only this helper, so the
        // caller carries on with the test already failed.
        ASSERT_GT(width, 0);
        // The status icon takes a click only once the pointer has entered it and that has been handled.
        xdotool("mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2));
        wx_test::pump_events_for(300ms);
        xdotool("click " + std::to_string(button));
    }

    // Runs the script while the event loop turns, until it has finished and `done` holds.
    void run(wx_test::Script& script, const std::function<bool()>& done) {
        // Both the script and done must hold, because done covers effects that come after the last
        // step, such as calls made once a dialog has closed. The 20-second limit exceeds every
        // script's own limit, so a stuck script times out first and ends its modal dialogs.
        EXPECT_TRUE(wx_test::pump_events_until([&] { return script.finished() && done(); }, 20s));
        EXPECT_FALSE(script.timed_out());
    }

    // Shared with the factory that the icon gets, so the test can read the instance counters
    // afterwards.
    std::shared_ptr<FakeAudioLayer> layer = std::make_shared<FakeAudioLayer>();
    std::unique_ptr<TemporaryDirectory> directory;
    std::unique_ptr<FakeOwner> owner;
    std::unique_ptr<TaskbarIcon> icon;
    // Keys sent from a script step: xdotool runs on a thread of its own while the step returns, since
    // what the keys start (a modal dialog) runs nested inside the step's own loop.
    void send_keys(const std::string& keys) {
        // The thread is joined only when key_senders is cleared in TearDown, so a step never waits
        // for xdotool to finish.
        key_senders.emplace_back([keys] { wx_test::run_command("xdotool key " + keys + " 2>&1"); });
    }
    // A script step that sends `keys` once.
    wx_test::Script::Step keys_step(std::string keys) {
        // The step captures this, so it must not outlive the fixture.
        return [this, keys = std::move(keys)] {
            send_keys(keys);
            return true;
        };
    }

    std::vector<wxMenu*> opened_menus;
    int left_presses = 0;
    std::vector<std::jthread> key_senders;
};

// Checks the menu's structure without showing it: two plain items, Settings first and Exit second,
// and only Exit carries wxID_EXIT.
TEST_F(TaskbarIconTest, MenuHoldsExactlySettingsThenExit) {
    make_icon();
    wxMenu* menu = icon->menu.get();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->GetMenuItemCount(), 2u);
    wxMenuItem* settings_item = menu->FindItemByPosition(0);
    wxMenuItem* exit_item = menu->FindItemByPosition(1);
    EXPECT_EQ(settings_item->GetItemLabelText().utf8_string(), "Settings");
    EXPECT_EQ(exit_item->GetItemLabelText().utf8_string(), "Exit");
    EXPECT_EQ(exit_item->GetId(), wxID_EXIT);
    EXPECT_NE(settings_item->GetId(), wxID_EXIT);
    for (wxMenuItem* item : {settings_item, exit_item}) {
        EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
        EXPECT_FALSE(item->IsSubMenu());
    }
}

TEST_F(TaskbarIconTest, RightClickShowsTheKeptMenuEveryTimeAndLeftClickNothing) {
    make_icon();
    // A left click first. left_presses proves the click reached the icon, and 300 ms more give any
    // menu time to open before the test checks that none did.
    click_icon(1);
    EXPECT_TRUE(wx_test::pump_events_until([&] { return left_presses > 0; }, 5s))
        << "the left click missed the icon";
    wx_test::pump_events_for(300ms);
    EXPECT_TRUE(opened_menus.empty()) << "a left click opened a menu";

    for (int round = 0; round < 2; ++round) {
        const auto opened_before = opened_menus.size();
        // The script is made before the click, because the popup menu's nested loop runs inside
        // click_icon's event pumping, and only the script's timer can act inside that loop.
        wx_test::Script script(
            {[&] { return opened_menus.size() > opened_before; }, wx_test::Script::pause(300ms),
             [&] {
                 if (round == 0) screenshot("menu.png");
                 send_keys("Escape");
                 return true;
             }},
            10s);
        // Each of the two rounds must open the icon's same kept menu exactly once; Escape closes
        // it.
        click_icon(3);
        run(script, [] { return true; });
        ASSERT_EQ(opened_menus.size(), opened_before + 1) << "round " << round;
        EXPECT_EQ(opened_menus.back(), icon->menu.get());
    }
    // Opening and closing the menu calls none of the owner's methods.
    EXPECT_TRUE(owner->calls.empty());
}

// "Settings" from the menu, a new language, "OK" clicked: the record goes into effect, then into the file.
TEST_F(TaskbarIconTest, SettingsThenOkAppliesThenSaves) {
    make_icon();
    const SettingsRecord before = owner->settings;
    // Pressing Down once selects Settings; the Exit test presses it twice to reach Exit.
    wx_test::Script script({[&] { return !opened_menus.empty(); }, keys_step("Down Return"),
                            [&] { return shown_settings_dialog() != nullptr; },
                            [&] {
                                SettingsDialog* dialog = shown_settings_dialog();
                                EXPECT_EQ(dialog->GetParent(), owner->frame);
                                // The dialog starts from the very record the owner holds, the same
                                // pointer. The later check on before shows that the record was not
                                // changed in place.
                                EXPECT_EQ(dialog->settings.get(), before.get());
                                choose_language(dialog, "German (Germany)");
                                dialog->device_combo->SetSelection(1);
                                return true;
                            },
                            wx_test::Script::pause(500ms),
                            [&] {
                                screenshot("settings-dialog.png");
                                // A real XTest click on the dialog's OK button.
                                wx_test::click(wxWindow::FindWindowByLabel("OK", shown_settings_dialog()));
                                return true;
                            }},
                           15s);
    click_icon(3);
    // Waits until the owner has been called and the dialog is gone, because both come after the
    // script's last step.
    run(script, [&] { return !owner->calls.empty() && settings_dialogs_alive() == 0; });

    EXPECT_EQ(owner->calls, (std::vector<std::string>{"on_settings_changed", "save_settings"}));
    ASSERT_EQ(owner->applied.size(), 1u);
    ASSERT_EQ(owner->saved.size(), 1u);
    // The saved record is the same object that was applied, compared by pointer.
    EXPECT_EQ(owner->saved[0].get(), owner->applied[0].get());
    EXPECT_EQ(owner->applied[0]->dump(), R"({"language":"de-DE","input_device_index":2})");
    // The expected file text has spaces after the separators, unlike the compact dump() of the
    // same record.
    EXPECT_EQ(read_file("settings.json"), R"({"language": "de-DE", "input_device_index": 2})");
    EXPECT_EQ(before->dump(), DEFAULT_RECORD);
    EXPECT_EQ(settings_dialogs_alive(), 0);
    // One audio instance was made and one was ended, so nothing the dialog opened stays open.
    EXPECT_EQ(layer->instances_made, 1);
    EXPECT_EQ(layer->instances_terminated, 1);
}

TEST_F(TaskbarIconTest, SettingsThenCancelChangesNothing) {
    make_icon();
    wx_test::Script script({[&] { return !opened_menus.empty(); }, keys_step("Down Return"),
                            [&] { return shown_settings_dialog() != nullptr; },
                            [&] {
                                SettingsDialog* dialog = shown_settings_dialog();
                                choose_language(dialog, "German (Germany)");
                                wx_test::click(wxWindow::FindWindowByLabel("Cancel", dialog));
                                return true;
                            }},
                           15s);
    click_icon(3);
    // The ending of the single audio instance is the sign that the dialog has closed.
    run(script, [&] { return layer->instances_terminated == 1; });

    EXPECT_TRUE(owner->calls.empty());
    EXPECT_EQ(owner->settings->dump(), DEFAULT_RECORD);
    // Cancel writes nothing, so no settings file appears in the fresh directory.
    EXPECT_FALSE(std::filesystem::exists("settings.json"));
    EXPECT_EQ(settings_dialogs_alive(), 0);
}

TEST_F(TaskbarIconTest, ExitCallsTheCloseHandlerAndTheIconLeavesTheTray) {
    make_icon();
    wx_test::Script script({[&] { return !opened_menus.empty(); }, keys_step("Down Down Return")}, 10s);
    click_icon(3);
    run(script, [&] { return !owner->calls.empty(); });

    EXPECT_EQ(owner->calls, std::vector<std::string>{"on_close"});
    EXPECT_FALSE(icon->IsIconInstalled());
    EXPECT_TRUE(wx_test::pump_events_until([&] { return icon_window_now().empty(); }, 5s))
        << "the icon is still in the tray";
    // The Exit path makes no audio instance at all.
    EXPECT_EQ(layer->instances_made, 0);
}

// --- the settings road driven from the menu command, with failures on the way -----------------------

enum class Action { PressOk, CloseRequest, NoDialog };

// One row of the table: the stored record and injected failures, what is done to the dialog, then
// what the owner's calls and record, the file and standard output must show afterwards.
struct RoadCase {
    const char* name;
    const char* stored;       // the owner's record
    const char* apply_error;  // on_settings_changed throws this when not empty
    const char* save_error;   // save_settings fails with this when not empty
    Action action;
    std::vector<std::string> calls;
    const char* in_effect;  // the owner's record afterwards
    const char* file;       // settings.json afterwards; nullptr: absent
    const char* output;     // standard output
};
// Lets GoogleTest print the row's name instead of its raw bytes.
void PrintTo(const RoadCase& road, std::ostream* out) {
    *out << road.name;
}

class TaskbarIconRoadTest : public TaskbarIconTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(TaskbarIconRoadTest, FollowsTheSettingsRoad) {
    const RoadCase& road = GetParam();
    // Set before make_icon, so the icon starts with this row's record and failures.
    owner->settings = make_settings_record(json::parse(road.stored));
    owner->apply_error = road.apply_error;
    owner->save_error = road.save_error;
    make_icon();
    const SettingsRecord before = owner->settings;

    std::vector<wx_test::Script::Step> steps;
    // A NoDialog row runs an empty script, which counts as finished at once.
    if (road.action != Action::NoDialog) {
        steps = {[&] { return shown_settings_dialog() != nullptr; },
                 [&] {
                     SettingsDialog* dialog = shown_settings_dialog();
                     if (road.action == Action::PressOk)
                         wx_test::click(wxWindow::FindWindowByLabel("OK", dialog));
                     else
                         dialog->Close();
                     return true;
                 }};
    }
    wx_test::Script script(std::move(steps), 10s);
    // Sends the Settings command straight to the icon as a menu event, so no tray or real menu is
    // needed. The script's timer drives the dialog while the command is being handled.
    wxCommandEvent command(wxEVT_MENU, icon->menu.get()->FindItemByPosition(0)->GetId());
    // Standard output is captured around the whole command, because the errors the rows expect are
    // printed there.
    testing::internal::CaptureStdout();
    icon->SafelyProcessEvent(command);
    const std::string output = testing::internal::GetCapturedStdout();
    // The pending-event and idle pass lets the destroyed dialog be deleted before the counts are
    // checked.
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();

    EXPECT_EQ(owner->calls, road.calls);
    EXPECT_EQ(owner->settings->dump(), road.in_effect);
    if (road.file == nullptr)
        EXPECT_FALSE(std::filesystem::exists("settings.json"));
    else
        EXPECT_EQ(read_file("settings.json"), road.file);
    EXPECT_EQ(output, road.output);
    // before shares the record with the owner, so this shows that the record was not altered in
    // place.
    EXPECT_EQ(before->dump(), road.stored) << "the old record was altered";
    EXPECT_EQ(settings_dialogs_alive(), 0) << "the dialog was not destroyed";
    // Every audio instance that was made has been ended, whatever the number.
    EXPECT_EQ(layer->instances_terminated, layer->instances_made);
}

// For example, OkNormalisesTheRecord starts from device index 7, an extra key x and reversed key
// order, and ends with index 0, x dropped and language first. A failed save keeps the new record
// in effect but writes no file. A failed apply skips the save. A language tag in other case, or no
// language at all, opens no dialog and only prints an error.
INSTANTIATE_TEST_SUITE_P(Roads, TaskbarIconRoadTest,
                         ::testing::Values(RoadCase{"OkUnchangedStillSaves",
                                                    R"({"language":"en-US","input_device_index":1})",
                                                    "",
                                                    "",
                                                    Action::PressOk,
                                                    {"on_settings_changed", "save_settings"},
                                                    R"({"language":"en-US","input_device_index":1})",
                                                    R"({"language": "en-US", "input_device_index": 1})",
                                                    ""},
                                           RoadCase{"OkNormalisesTheRecord",
                                                    R"({"input_device_index":7,"language":"fr-FR","x":1})",
                                                    "",
                                                    "",
                                                    Action::PressOk,
                                                    {"on_settings_changed", "save_settings"},
                                                    R"({"language":"fr-FR","input_device_index":0})",
                                                    R"({"language": "fr-FR", "input_device_index": 0})",
                                                    ""},
                                           RoadCase{"CloseRequestIsCancel",
                                                    DEFAULT_RECORD,
                                                    "",
                                                    "",
                                                    Action::CloseRequest,
                                                    {},
                                                    DEFAULT_RECORD,
                                                    nullptr,
                                                    ""},
                                           RoadCase{"FailedSaveKeepsTheNewRecordInEffect",
                                                    R"({"language":"en-US","input_device_index":2})",
                                                    "",
                                                    "disk full",
                                                    Action::PressOk,
                                                    {"on_settings_changed", "save_settings"},
                                                    R"({"language":"en-US","input_device_index":2})",
                                                    nullptr,
                                                    "Error saving settings: disk full\n"},
                                           RoadCase{"FailedApplySavesNothing",
                                                    DEFAULT_RECORD,
                                                    "cannot apply",
                                                    "",
                                                    Action::PressOk,
                                                    {"on_settings_changed"},
                                                    DEFAULT_RECORD,
                                                    nullptr,
                                                    "Error in settings: cannot apply\n"},
                                           RoadCase{"LanguageInOtherCaseOpensNoDialog",
                                                    R"({"language":"EN-us","input_device_index":0})",
                                                    "",
                                                    "",
                                                    Action::NoDialog,
                                                    {},
                                                    R"({"language":"EN-us","input_device_index":0})",
                                                    nullptr,
                                                    "Error in settings: Unknown language tag: \"EN-us\"\n"},
                                           RoadCase{
                                               "NoLanguageOpensNoDialog",
                                               R"({"input_device_index":0})",
                                               "",
                                               "",
                                               Action::NoDialog,
                                               {},
                                               R"({"input_device_index":0})",
                                               nullptr,
                                               "Error in settings: The settings have no \"language\"\n"}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(TaskbarIconTest, FailureInTheCloseHandlerIsReported) {
    class FailingOwner : public FakeOwner {
    public:
        using FakeOwner::FakeOwner;
        // The local class inherits FakeOwner's constructor and only makes on_close throw.
        void on_close() override { throw std::runtime_error("frame gone"); }
    };
    // Replaces the owner from SetUp before any icon exists; the old owner's frame is queued for
    // deletion.
    owner = std::make_unique<FailingOwner>(make_settings_record(json::parse(DEFAULT_RECORD)));
    make_icon();
    wxCommandEvent command(wxEVT_MENU, wxID_EXIT);
    testing::internal::CaptureStdout();
    // The thrown error must come out as one line on standard output.
    icon->SafelyProcessEvent(command);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error during exit: frame gone\n");
}

// --- the icon file ------------------------------------------------------------------------------------

enum class IconFile { Missing, Empty, NotAnIcon, Truncated, Directory };

struct IconCase {
    const char* name;
    IconFile file;
};
void PrintTo(const IconCase& icon_case, std::ostream* out) {
    *out << icon_case.name;
}

class TaskbarIconFileTest : public TaskbarIconTest, public ::testing::WithParamInterface<IconCase> {};

// No dialog and no crash: one line on standard error, a built-in image, and the menu still opens.
TEST_P(TaskbarIconFileTest, UnreadableIconFallsBackToABuiltInImage) {
    // The real icon is read before it is removed, so the Truncated case can write its first 200
    // bytes.
    const std::string real_icon = read_file("icon.ico");
    std::filesystem::remove("icon.ico");
    switch (GetParam().file) {
        case IconFile::Missing:
            break;
        case IconFile::Empty:
            std::ofstream("icon.ico").flush();
            break;
        case IconFile::NotAnIcon:
            std::ofstream("icon.ico") << "this is not an icon\n";
            break;
        case IconFile::Truncated:
            std::ofstream("icon.ico", std::ios::binary) << real_icon.substr(0, 200);
            break;
        case IconFile::Directory:
            // A directory named icon.ico: the path exists but cannot be read as a file.
            std::filesystem::create_directory("icon.ico");
            break;
    }
    // Standard error is captured only while the icon is made, so the message must come from
    // construction.
    testing::internal::CaptureStderr();
    make_icon();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot read the icon \"icon.ico\"; using a built-in image\n");
    EXPECT_TRUE(icon->IsIconInstalled());

    // The menu still opens with the built-in image, and Escape closes it.
    wx_test::Script script({[&] { return !opened_menus.empty(); }, keys_step("Escape")}, 10s);
    click_icon(3);
    run(script, [] { return true; });
}

INSTANTIATE_TEST_SUITE_P(Files, TaskbarIconFileTest,
                         ::testing::Values(IconCase{"Missing", IconFile::Missing},
                                           IconCase{"Empty", IconFile::Empty},
                                           IconCase{"NotAnIcon", IconFile::NotAnIcon},
                                           IconCase{"Truncated", IconFile::Truncated},
                                           IconCase{"Directory", IconFile::Directory}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The icon's tooltip, read back from the window that the tray host embeds.
TEST_F(TaskbarIconTest, TheIconInTheTrayCarriesTheTooltip) {
    make_icon();
    // The icon must be embedded before GTK has the tray window that is read below.
    ASSERT_FALSE(find_icon_window().empty()) << "the icon did not appear in the tray";
    // The tooltip is read from GTK's own widget, not from the toolkit's wrapper.
    EXPECT_EQ(tray_icon_tooltip(), std::optional<std::string>("Dovadu zu Vizu Vav"));
}

// The tooltip as the user meets it: the pointer rests on the icon, and GTK shows it.
TEST_F(TaskbarIconTest, ThePointerOnTheIconShowsTheTooltip) {
    make_icon();
    std::string window = find_icon_window();
    ASSERT_FALSE(window.empty()) << "the icon did not appear in the tray";
    // The second, relative move gives the pointer a fresh motion inside the icon after it has
    // entered.
    xdotool("mousemove --window " + window + " 5 5");
    xdotool("mousemove_relative 1 1");
    std::vector<std::string> texts;
    EXPECT_TRUE(wx_test::pump_events_until([&] { return !(texts = shown_tooltip_texts()).empty(); }, 5s))
        << "no tooltip was shown";
    EXPECT_EQ(texts, std::vector<std::string>{"Dovadu zu Vizu Vav"});
    // Moves the pointer away so that the tooltip does not carry over into the next test.
    xdotool("mousemove 0 0");
}

TEST_F(TaskbarIconTest, ReadableIconIsUsedSilently) {
    testing::internal::CaptureStderr();
    make_icon();
    // A readable icon gives no message at all on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(icon->IsIconInstalled());
    // The icon still has to reach the tray.
    EXPECT_FALSE(find_icon_window().empty()) << "the icon did not appear in the tray";
}
