#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <exception>

#include "keyboard_facility.h"
#include "main_frame.h"
#include "redeza_recognizer.h"

// The application object: builds the hidden main frame and makes it the top window.
class TrayIconApp : public wxApp {
public:
    bool OnInit() override {
        try {
            frame = new MainFrame();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tray-dictation: cannot start: %s\n", error.what());
            return false;
        }
        SetTopWindow(frame);
        return true;
    }

    MainFrame* frame = nullptr;
};

namespace {

// A failed toolkit check is reported, never shown as a blocking dialog.
void report_assert(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message) {
    std::fprintf(stderr, "tray-dictation: wxWidgets assertion %s failed in %s (%s:%d): %s\n",
                 condition.utf8_str().data(), function.utf8_str().data(), file.utf8_str().data(), line,
                 message.utf8_str().data());
}

}  // namespace

int main(int argc, char** argv) {
    // Before the toolkit opens its display: the facility's own connections are used from other threads.
    // A facility that cannot be set up ends the start like any other failure, with its description.
    try {
        platform_keyboard_facility();
        recognition_global_init();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tray-dictation: cannot start: %s\n", error.what());
        return 1;
    }
    wxSetAssertHandler(report_assert);

    auto* app = new TrayIconApp;
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr,
                     "tray-dictation: cannot start: the GUI toolkit cannot be initialised "
                     "(is DISPLAY set to an X11 display?)\n");
        return 1;
    }
    // Toolkit errors (an unreadable icon, say) go to standard error, not to a dialog.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (!app->CallOnInit()) {
        wxEntryCleanup();
        return 1;
    }
    app->OnRun();
    app->OnExit();
    wxEntryCleanup();
    return 0;
}
