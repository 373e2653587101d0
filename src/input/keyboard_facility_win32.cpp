// The keyboard backend for Windows.
//
// Watching: a low-level keyboard hook (WH_KEYBOARD_LL) sees every key event of the desktop, auto-repeat
// included, and passes each one on. Windows calls it on the thread that installed it, from that thread's
// message loop, and removes a hook that overruns its time limit, so the hook thread does nothing else and
// the hook itself only reports the event (the facility queues it for the hotkey thread).
//
// Typing: the Enter and Backspace keys as real key events; every other character as Unicode packets
// (KEYEVENTF_UNICODE), which no keyboard layout or lock key changes and which the hook ignores.
//
// Our own key events carry a mark in their extra information, so that the hook can tell them from the
// user's (and from other programs' synthesized keys, which count as the user's).

#include <windows.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "key_backend.h"
#include "win32_text.h"

namespace {

// Arbitrary, but unlikely to be any other program's extra information.
constexpr ULONG_PTR kOurMark = 0x7d1c7a7e;

// With the code, which tells more than the text on some systems.
std::string system_error_with_code(DWORD code) {
    return system_error_text(code) + " (error " + std::to_string(code) + ")";
}

KeyId key_id_of(DWORD vk) {
    switch (vk) {
        // An injected VK_CONTROL keeps that code under wine; Windows reports the sided codes.
        case VK_CONTROL:
        case VK_LCONTROL:
            return KeyId::ControlLeft;
        case VK_RCONTROL:
            return KeyId::ControlRight;
        case VK_LWIN:
            return KeyId::SuperLeft;
        case VK_RWIN:
            return KeyId::SuperRight;
        case 'H':
            return KeyId::H;
        default:
            return KeyId::Other;
    }
}

bool is_modifier(DWORD vk) {
    switch (vk) {
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT:
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL:
        case VK_MENU:
        case VK_LMENU:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
            return true;
        default:
            return false;
    }
}

// Keys whose scan code has the E0 prefix: without the flag a right Ctrl would be sent as the left one.
bool is_extended(DWORD vk) {
    switch (vk) {
        case VK_RCONTROL:
        case VK_RMENU:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
        case VK_INSERT:
        case VK_DELETE:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN:
        case VK_NUMLOCK:
        case VK_DIVIDE:
        case VK_SNAPSHOT:
            return true;
        default:
            return false;
    }
}

INPUT key_input(WORD vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    input.ki.dwExtraInfo = kOurMark;
    return input;
}

INPUT unicode_input(wchar_t unit, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
    input.ki.dwExtraInfo = kOurMark;
    return input;
}

std::expected<void, std::string> send_inputs(std::vector<INPUT>& inputs, const char* what) {
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent == inputs.size()) return {};
    // Blocked by a window of higher integrity (UIPI), or by the secure desktop.
    return std::unexpected(std::string("cannot ") + what + ": the system took " + std::to_string(sent) +
                           " of " + std::to_string(inputs.size()) +
                           " key events: " + system_error_with_code(GetLastError()));
}

// A real key's press and release, as keybd_event sends them; the hook reports them as ours.
void tap_key(BYTE vk) {
    auto scan = static_cast<BYTE>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    keybd_event(vk, scan, 0, kOurMark);
    keybd_event(vk, scan, KEYEVENTF_KEYUP, kOurMark);
}

class Win32KeyBackend;

// Windows gives a low-level hook no context of its own; it runs on the thread that installed it, so each
// hook thread knows its backend.
thread_local Win32KeyBackend* hook_owner = nullptr;

class Win32KeyBackend final : public KeyBackend {
public:
    Win32KeyBackend() = default;
    ~Win32KeyBackend() override;

    std::expected<void, std::string> start(KeyEventSink& sink) override;
    std::expected<bool, std::string> send_key(std::uint32_t code, bool down) override;
    std::expected<void, std::string> type_characters(std::u32string_view characters) override;

private:
    static LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data);
    void run_hook(std::promise<std::expected<void, std::string>> started);

    std::thread hook_thread_;
    DWORD hook_thread_id_ = 0;      // written before start() returns, read by the destructor
    KeyEventSink* sink_ = nullptr;  // set before the hook thread starts
};

Win32KeyBackend::~Win32KeyBackend() {
    if (!hook_thread_.joinable()) return;
    PostThreadMessageW(hook_thread_id_, WM_QUIT, 0, 0);
    hook_thread_.join();
}

std::expected<void, std::string> Win32KeyBackend::start(KeyEventSink& sink) {
    sink_ = &sink;
    std::promise<std::expected<void, std::string>> started;
    auto result = started.get_future();
    hook_thread_ =
        std::thread([this, started = std::move(started)]() mutable { run_hook(std::move(started)); });
    auto outcome = result.get();
    if (!outcome) hook_thread_.join();
    return outcome;
}

void Win32KeyBackend::run_hook(std::promise<std::expected<void, std::string>> started) {
    hook_owner = this;
    hook_thread_id_ = GetCurrentThreadId();
    // The thread's message queue must exist before anyone posts WM_QUIT to it.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook =
        SetWindowsHookExW(WH_KEYBOARD_LL, &Win32KeyBackend::hook_procedure, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
        started.set_value(std::unexpected("cannot install the low-level keyboard hook: " +
                                          system_error_with_code(GetLastError())));
        return;
    }
    started.set_value({});
    // Windows calls the hook from within this loop; GetMessage returns 0 on WM_QUIT, -1 on failure.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    UnhookWindowsHookEx(hook);
}

LRESULT CALLBACK Win32KeyBackend::hook_procedure(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && hook_owner != nullptr) {
        const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        // Unicode packets are typed characters, never held keys.
        if (key.vkCode != VK_PACKET) {
            // Up or down from the message: wine 8 leaves LLKHF_UP out of some key-ups.
            bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
            bool ours = (key.flags & LLKHF_INJECTED) != 0 && key.dwExtraInfo == kOurMark;
            hook_owner->sink_->on_key_event({key.vkCode, key_id_of(key.vkCode), down, is_modifier(key.vkCode),
                                             ours ? KeyOrigin::Synthesized : KeyOrigin::User});
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

std::expected<bool, std::string> Win32KeyBackend::send_key(std::uint32_t code, bool down) {
    if (code == 0 || code > 0xfe)
        return std::unexpected("no Windows key has the virtual-key code " + std::to_string(code));
    std::vector<INPUT> inputs{key_input(static_cast<WORD>(code), down)};
    if (auto sent = send_inputs(inputs, down ? "press a key" : "release a key"); !sent) {
        return std::unexpected(sent.error());
    }
    // The hook sees every injected event, one that changes no key's state too.
    return true;
}

std::expected<void, std::string> Win32KeyBackend::type_characters(std::u32string_view characters) {
    std::vector<INPUT> inputs;
    for (char32_t character : characters) {
        if (character == U'\n') {
            tap_key(VK_RETURN);
            continue;
        }
        if (character == U'\b') {
            tap_key(VK_BACK);
            continue;
        }
        wchar_t units[2];
        std::size_t count = 1;
        if (character >= 0x10000) {
            char32_t offset = character - 0x10000;
            units[0] = static_cast<wchar_t>(0xd800 + (offset >> 10));
            units[1] = static_cast<wchar_t>(0xdc00 + (offset & 0x3ff));
            count = 2;
        } else {
            units[0] = static_cast<wchar_t>(character);
        }
        // All key-downs, then all key-ups, in one call: the two halves of a surrogate pair reach the
        // window together.
        inputs.clear();
        for (std::size_t i = 0; i < count; ++i) inputs.push_back(unicode_input(units[i], true));
        for (std::size_t i = 0; i < count; ++i) inputs.push_back(unicode_input(units[i], false));
        if (auto sent = send_inputs(inputs, "type"); !sent) return sent;
    }
    return {};
}

}  // namespace

std::unique_ptr<KeyBackend> make_platform_key_backend() {
    return std::make_unique<Win32KeyBackend>();
}
