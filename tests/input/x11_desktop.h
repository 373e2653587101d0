/*
 * Helpers that drive a real X display from tests. TextTarget starts an xterm whose shell writes
 * every byte it receives to a file, then gives that window the focus, so whatever a test types can
 * be read back from the file. User opens its own display connection, presses and releases keys
 * through XTEST, reads key and Caps Lock state, and copies the keyboard mapping. read_file and
 * command_output are small helpers: TextTarget uses them to read the capture file and to run
 * xdotool. When a User is destroyed it releases every key the server reports down and turns Caps
 * Lock off, so no held key carries over into the next test.
 */
#pragma once

// Helpers for tests and benchmarks on the stand-in X desktop: a focused client that shows exactly what
// it received, and a user who presses keys through XTEST.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace x11_desktop {

using namespace std::chrono_literals;

// A file that does not exist yet reads as empty, because the failed stream supplies no bytes.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Runs the command through the shell and returns its standard output; if popen fails, the result
// is empty.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// An xterm in raw mode whose shell copies every byte it receives to a file, focused.
class TextTarget {
public:
    // The shell first sets the terminal to raw mode with no echo, then creates the ready file, and
    // only then replaces itself with cat writing to received. Waiting for ready therefore means
    // raw mode is already set. The title carries this process's id, so the exact-title search
    // finds this xterm and no other. runtime_error is thrown if the start or the window search
    // fails.
    explicit TextTarget(const std::filesystem::path& directory) : output_(directory / "received") {
        auto ready = directory / "ready";
        std::string title = "dictation-target-" + std::to_string(getpid());
        std::string script =
            "stty raw -echo; : > '" + ready.string() + "'; exec cat > '" + output_.string() + "'";
        pid_ = fork();
        if (pid_ == 0) {
            // The UTF-8 locale and -u8 make xterm pass typed non-ASCII characters to cat as UTF-8
            // bytes.
            setenv("LANG", "C.UTF-8", 1);
            execlp("xterm", "xterm", "-u8", "-title", title.c_str(), "-e", "sh", "-c", script.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(ready)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("xterm did not start");
            std::this_thread::sleep_for(20ms);
        }
        std::string window =
            command_output("timeout 10 xdotool search --sync --name '^" + title + "$' | head -n1");
        if (window.empty()) throw std::runtime_error("xterm's window not found");
        command_output("timeout 10 xdotool windowfocus --sync " + window);
    }
    // Terminates and reaps the xterm; the received file stays in the directory.
    ~TextTarget() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    std::string received() const { return read_file(output_); }
    // What arrived once `size` bytes are there (or the wait ran out), plus a moment for any excess.
    std::string wait_for(std::size_t size, std::chrono::milliseconds limit = 10s) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (received().size() < size && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);
        return received();
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

// The user at the keyboard, through XTEST on a connection of its own.
class User {
public:
    // Throws when no display can be opened, for example when DISPLAY is unset.
    User() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) throw std::runtime_error("cannot open the display");
    }
    ~User() {
        // X keycodes run from 8 to 255, and every one of them the server reports as down is
        // released, whoever pressed it.
        for (unsigned code = 8; code < 256; ++code) {
            if (is_down_code(code)) XTestFakeKeyEvent(display_, code, False, CurrentTime);
        }
        set_caps_lock(false);
        XCloseDisplay(display_);
    }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    unsigned code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }
    void press(KeySym sym) { key(code(sym), true); }
    void release(KeySym sym) { key(code(sym), false); }
    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
        XSync(display_, False);  // RECORD data goes out when the server writes to some client
        std::this_thread::sleep_for(2ms);
    }
    bool is_down(KeySym sym) const { return is_down_code(code(sym)); }
    bool is_down_code(unsigned keycode) const {
        char keys[32];
        XQueryKeymap(display_, keys);
        // XQueryKeymap fills 256 bits, one per keycode, with keycode k at bit k % 8 of byte k / 8;
        // keycode 38, for example, is bit 6 of byte 4.
        return (keys[keycode / 8] >> (keycode % 8)) & 1;
    }
    void set_caps_lock(bool on) {
        // Locks or unlocks the Lock modifier directly on the core keyboard, with no key event
        // sent.
        XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
        XSync(display_, False);
    }
    bool caps_locked() const {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    }
    // The copy is flat, per_code keysyms per keycode: the entries for keycode k start at (k -
    // min_code) * per_code.
    std::vector<KeySym> keymap() const {
        int min_code = 0, max_code = 0, per_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        KeySym* map =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
        std::vector<KeySym> copy(map, map + (max_code - min_code + 1) * per_code);
        XFree(map);
        return copy;
    }

private:
    Display* display_;
};

}  // namespace x11_desktop
