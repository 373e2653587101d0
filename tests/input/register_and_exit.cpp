// A program that registers the hotkey on the platform's facility and returns from main, as the program's
// start does. "busy": it first presses the hotkey itself and returns while the callback still runs.
// A failing registration ends it like a failed start: the text on standard error, exit status 1.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "keyboard_facility.h"

int main(int argc, char** argv) {
    XInitThreads();
    bool busy = argc > 1 && std::strcmp(argv[1], "busy") == 0;
    std::promise<void> entered;
    auto added = platform_keyboard_facility().add_hotkey("ctrl+windows+h", [&] {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::hours(1));
    });
    if (!added) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        return 1;
    }
    if (busy) {
        Display* display = XOpenDisplay(nullptr);
        for (KeySym sym : {XK_Control_L, XK_Super_L, XK_h, XK_h, XK_Super_L, XK_Control_L}) {
            static int pressed = 0;
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), pressed++ < 3, CurrentTime);
            XSync(display, False);
        }
        if (entered.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 3;
        XCloseDisplay(display);
    }
    return 0;
}
