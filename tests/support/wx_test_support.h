#pragma once

// wxWidgets inside a GoogleTest program: the toolkit is started once, on first use, with no main loop of
// its own; tests run nested loops (ShowModal, pump_events_until) and drive them from a repeating timer.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wx_test {

// An assert of the toolkit fails the test instead of opening a blocking dialog.
inline void on_assert(const wxString& file, int line, const wxString& function, const wxString& condition,
                      const wxString& message) {
    ADD_FAILURE() << "wx assert at " << file.utf8_string() << ":" << line << " in " << function.utf8_string()
                  << ": " << condition.utf8_string() << " " << message.utf8_string();
}

class Cleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (started) wxEntryCleanup();
        started = false;
    }
    static inline bool started = false;
};

inline ::testing::Environment* const cleanup_environment = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Starts the toolkit on the test display; false when it cannot be started.
inline bool start() {
    static const bool ok = [] {
        wxApp::SetInstance(new wxApp);
        static char name[] = "dictation-test";
        static char* argv[] = {name, nullptr};
        int argc = 1;
        if (!wxEntryStart(argc, argv)) return false;
        if (!wxTheApp->CallOnInit()) return false;
        wxTheApp->SetExitOnFrameDelete(false);
        delete wxLog::SetActiveTarget(new wxLogStderr);
        wxSetAssertHandler(on_assert);
        Cleanup::started = true;
        return true;
    }();
    return ok;
}

// Dispatches events until `done` holds or the time is up; returns `done()`. Deletes the windows that
// were Destroy()ed on the way.
inline bool pump_events_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    wxGUIEventLoop loop;
    wxEventLoopActivator activate(&loop);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        loop.DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
    }
    wxTheApp->ProcessPendingEvents();
    return done();
}

inline void pump_events_for(std::chrono::milliseconds span) {
    pump_events_until([] { return false; }, span);
}

// Steps run one after another from a repeating timer, so they also run inside nested loops (a modal
// dialog, a popup menu). A step returns true when it is done. When the time runs out the test fails and
// every modal dialog is ended with wxID_ABORT, so that nothing hangs.
class Script : public wxTimer {
public:
    using Step = std::function<bool()>;

    Script(std::vector<Step> steps, std::chrono::milliseconds limit)
        : steps_(std::move(steps)), deadline_(std::chrono::steady_clock::now() + limit) {
        Start(20);
    }
    ~Script() override { Stop(); }

    // A step that lets the given time pass (for painting, before a screenshot), counted from its first call.
    static Step pause(std::chrono::milliseconds span) {
        return [span, start = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
            if (!start) start = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - *start >= span;
        };
    }

    bool finished() const { return next_ >= steps_.size(); }
    bool timed_out() const { return timed_out_; }

    void Notify() override {
        if (running_) return;
        running_ = true;
        if (!finished() && std::chrono::steady_clock::now() > deadline_) {
            timed_out_ = true;
            ADD_FAILURE() << "UI script timed out at step " << next_;
            next_ = steps_.size();
            // A popup menu holds a grab that no window of ours can end; a key press can.
            std::system("xdotool key Escape >/dev/null 2>&1");
            for (wxWindow* window : wxTopLevelWindows) {
                if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
                    dialog->EndModal(wxID_ABORT);
            }
        }
        while (!finished() && steps_[next_]()) ++next_;
        if (finished()) Stop();
        running_ = false;
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    bool timed_out_ = false;
    bool running_ = false;
};

// A real click (XTest) in the middle of a window.
inline void click(wxWindow* window, int button = wxMOUSE_BTN_LEFT) {
    wxRect rect = window->GetScreenRect();
    wxUIActionSimulator simulator;
    simulator.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
    simulator.MouseClick(button);
}

// Runs a shell command and returns its standard output.
inline std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

}  // namespace wx_test
