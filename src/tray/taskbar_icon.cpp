#include "taskbar_icon.h"

#include <wx/iconbndl.h>
#include <wx/imagbmp.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/menu.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings_dialog.h"
#include "standard_output.h"

namespace {

const char* const ICON_FILE = "icon.ico";
const char* const TOOLTIP = "Dovadu zu Vizu Vav";

// Shown when "icon.ico" cannot be read, so that the menu, and with it "Exit", stays reachable.
wxBitmapBundle fallback_icon() {
    const int size = 32;
    wxImage image(size, size);
    image.InitAlpha();
    const double centre = (size - 1) / 2.0;
    const double radius = size / 2.0 - 2;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - centre, dy = y - centre;
            const bool inside = dx * dx + dy * dy <= radius * radius;
            image.SetRGB(x, y, 200, 30, 30);
            image.SetAlpha(x, y, inside ? 255 : 0);
        }
    }
    return wxBitmapBundle::FromImage(image);
}

wxBitmapBundle load_icon() {
    if (wxImage::FindHandler(wxBITMAP_TYPE_ICO) == nullptr) wxImage::AddHandler(new wxICOHandler);
    wxIconBundle icons;
    // wx asserts on a file that cannot be opened, so only a readable file is handed to it.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(ICON_FILE, ignored) && std::ifstream(ICON_FILE, std::ios::binary)) {
        // The toolkit's own report of a missing or broken file would open a dialog.
        wxLogNull quiet;
        icons = wxIconBundle(ICON_FILE, wxBITMAP_TYPE_ICO);
    }
    if (icons.IsEmpty() || !icons.GetIconByIndex(0).IsOk()) {
        std::cerr << (std::string("Cannot read the icon \"") + ICON_FILE + "\"; using a built-in image\n")
                  << std::flush;
        return fallback_icon();
    }
    return wxBitmapBundle::FromIconBundle(icons);
}

}  // namespace

TaskbarIcon::TaskbarIcon(TrayOwner& owner, AudioCaptureFactory dialog_audio)
    : parent(owner), dialog_audio_(std::move(dialog_audio)) {
    SetIcon(load_icon(), TOOLTIP);
    // wxGTK never sends wxEVT_TASKBAR_RIGHT_UP for a real right click. wxEVT_TASKBAR_CLICK is the
    // toolkit's menu event: right-button-up on Windows, the status icon's "popup-menu" on GTK.
    Bind(wxEVT_TASKBAR_CLICK, &TaskbarIcon::on_right_click, this);
    menu = create_menu();
}

TaskbarIcon::~TaskbarIcon() = default;

std::unique_ptr<wxMenu> TaskbarIcon::create_menu() {
    auto popup = std::make_unique<wxMenu>();
    auto* settings_item = new wxMenuItem(popup.get(), wxID_ANY, "Settings");
    auto* exit_item = new wxMenuItem(popup.get(), wxID_EXIT, "Exit");
    popup->Append(settings_item);
    popup->Append(exit_item);
    Bind(wxEVT_MENU, &TaskbarIcon::on_settings, this, settings_item->GetId());
    Bind(wxEVT_MENU, &TaskbarIcon::on_exit, this, exit_item->GetId());
    return popup;
}

void TaskbarIcon::on_right_click(wxTaskBarIconEvent&) {
    PopupMenu(menu.get());
}

// Runs inside the toolkit's menu code: nothing may escape it. A failure ends the road at its step, is
// reported on one line, and the dialog is still destroyed.
void TaskbarIcon::on_settings(wxCommandEvent&) {
    SettingsDialog* dialog = nullptr;
    try {
        dialog = new SettingsDialog(parent.dialog_parent(), parent.current_settings(), dialog_audio_);
        if (dialog->ShowModal() == wxID_OK) {
            auto new_settings = dialog->get_settings();
            if (!new_settings) {
                print_line("Error reading the settings dialog: " + new_settings.error());
            } else {
                parent.on_settings_changed(*new_settings);
                auto saved = parent.save_settings(*new_settings);
                if (!saved) print_line("Error saving settings: " + saved.error());
            }
        }
    } catch (const std::exception& error) {
        print_line(std::string("Error in settings: ") + error.what());
    } catch (...) {
        print_line("Error in settings: unknown error");
    }
    if (dialog != nullptr) dialog->Destroy();
}

void TaskbarIcon::on_exit(wxCommandEvent&) {
    try {
        parent.on_close();
    } catch (const std::exception& error) {
        print_line(std::string("Error during exit: ") + error.what());
    } catch (...) {
        print_line("Error during exit: unknown error");
    }
}
