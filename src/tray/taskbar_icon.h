#pragma once

#include <wx/taskbar.h>

#include <memory>

#include "audio_capture.h"
#include "tray_owner.h"

class wxMenu;

// The program's icon in the notification area, tooltip "Dovadu zu Vizu Vav", read from "icon.ico" in the
// working directory. A right click pops up the menu it keeps: "Settings" runs the settings dialog and hands
// a confirmed record to the owner to apply and save; "Exit" calls the owner's close handler.
class TaskbarIcon : public wxTaskBarIcon {
public:
    // `dialog_audio` makes the settings dialog's own audio-capture instance (tests hand in a fake one).
    explicit TaskbarIcon(TrayOwner& owner, AudioCaptureFactory dialog_audio = create_audio_capture_instance);
    ~TaskbarIcon() override;

    TaskbarIcon(const TaskbarIcon&) = delete;
    TaskbarIcon& operator=(const TaskbarIcon&) = delete;

    void on_right_click(wxTaskBarIconEvent& event);
    void on_settings(wxCommandEvent& event);
    void on_exit(wxCommandEvent& event);

    // The popup menu, built by the constructor and kept for the icon's lifetime; others may read it.
    std::unique_ptr<wxMenu> menu;

private:
    std::unique_ptr<wxMenu> create_menu();

    TrayOwner& parent;
    AudioCaptureFactory dialog_audio_;
};
