#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "win32_text.h"

// What the Windows tests and their helper programs share: a focused EDIT window to type into, message
// pumping with a time limit, injected keys and UTF-8/UTF-16 conversion.

// Handles this thread's window messages until `done` holds or `limit` has passed; true if it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// A focused top-level window holding a multi-line EDIT control, owned by the creating thread, whose
// messages pump_until() handles.
class EditWindow {
public:
    EditWindow() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        frame_ = CreateWindowExW(0, L"STATIC", L"dictation test target", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                 100, 100, 500, 300, nullptr, nullptr, instance, nullptr);
        if (frame_ == nullptr) throw std::runtime_error("cannot create the test window");
        edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 0, 0,
                                480, 260, frame_, nullptr, instance, nullptr);
        if (edit_ == nullptr) throw std::runtime_error("cannot create the EDIT control");
        focus();
    }
    ~EditWindow() { DestroyWindow(frame_); }
    EditWindow(const EditWindow&) = delete;
    EditWindow& operator=(const EditWindow&) = delete;

    // Brings the window to the front and the keyboard focus to the EDIT control; true once it has both.
    bool focus() {
        ShowWindow(frame_, SW_SHOW);
        SetForegroundWindow(frame_);
        SetFocus(edit_);
        return pump_until([this] { return GetForegroundWindow() == frame_ && GetFocus() == edit_; });
    }

    std::wstring text() const {
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
        text.resize(
            static_cast<std::size_t>(GetWindowTextW(edit_, text.data(), static_cast<int>(text.size()))));
        return text;
    }

    // Waits (handling messages) until the EDIT control holds `expected`; true if it came.
    bool wait_for_text(const std::wstring& expected) {
        return pump_until([&] { return text() == expected; });
    }

private:
    HWND frame_ = nullptr;
    HWND edit_ = nullptr;
};

// A key press or release of the virtual key `vk` as a user's key would come (no mark of ours).
inline void inject_key(WORD vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    if (vk == VK_RCONTROL || vk == VK_LWIN || vk == VK_RWIN) input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    if (SendInput(1, &input, sizeof input) != 1) throw std::runtime_error("SendInput failed");
}

inline std::wstring wide(const std::string& text) {
    return wide_from_utf8(text);
}
inline std::string utf8(const std::wstring& text) {
    return utf8_from_wide(text);
}
