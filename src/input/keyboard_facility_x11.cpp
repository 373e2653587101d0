// The keyboard backend for X11 desktops.
//
// Watching: the RECORD extension sees every key event of the server, auto-repeat included, and swallows
// none (XGrabKey would swallow the key; XInput2 raw events carry no auto-repeat). Its data connection is
// read on the hook thread. XInput2 raw key releases are read there too, only to notice a user letting go
// of a key that typing had already released: the server passes no such release on, so RECORD misses it.
//
// Typing: each character goes through a spare keycode (one without keysyms) mapped to the character's
// keysym, so characters missing from the layout are typed as well. A client looks the keysym up when it
// handles the event, which can be long after the event was sent, so a spare keycode is remapped, or given
// back its empty mapping, only once clients have had time to read it (kSettle). Events on the spare
// keycodes are never reported to the facility.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "key_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured: remapping a keycode while a client may still read it loses characters; 50-100 ms of quiet
// before a keycode is remapped or restored lost none, under load.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kGapBetweenKeys = std::chrono::milliseconds(1);
// An expected echo of our own key event that has not come back by then never will (the server dropped
// the event because the key already was in that state).
constexpr auto kEchoLifetime = std::chrono::seconds(1);
constexpr std::size_t kMaxSpares = 16;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
    void operator()(void* data) const { XFree(data); }
};

// The keysyms of every keycode, as the server maps them now.
struct KeyboardMap {
    int min_code = 0;
    int max_code = 0;
    int per_code = 0;  // keysyms per keycode
    std::unique_ptr<KeySym, XFreer> syms;

    KeySym sym(int code, int level) const { return syms.get()[(code - min_code) * per_code + level]; }
};

KeyboardMap read_keyboard_map(Display* display) {
    KeyboardMap map;
    XDisplayKeycodes(display, &map.min_code, &map.max_code);
    map.syms.reset(XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_code),
                                       map.max_code - map.min_code + 1, &map.per_code));
    if (!map.syms) map.max_code = map.min_code - 1;  // no keycodes rather than a crash
    return map;
}

bool is_modifier_keysym(KeySym sym) {
    switch (sym) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
        case XK_ISO_Level3_Shift:
        case XK_ISO_Level5_Shift:
        case XK_Mode_switch:
            return true;
        default:
            return false;
    }
}

KeyId key_id_of(KeySym sym) {
    switch (sym) {
        case XK_Control_L:
            return KeyId::ControlLeft;
        case XK_Control_R:
            return KeyId::ControlRight;
        case XK_Super_L:
            return KeyId::SuperLeft;
        case XK_Super_R:
            return KeyId::SuperRight;
        case XK_h:
        case XK_H:
            return KeyId::H;
        default:
            return KeyId::Other;
    }
}

KeySym keysym_for(char32_t character) {
    if (character == U'\n') return XK_Return;
    if (character == U'\b') return XK_BackSpace;
    if (character == U'\t') return XK_Tab;  // GTK ignores a Unicode tab keysym
    if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff))
        return character;
    return 0x01000000 | character;
}

// Counts our own key events whose echo the hook has yet to see, per keycode and direction.
class EchoCounter {
public:
    void expect(unsigned code, bool down) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[code][down];
        if (Clock::now() - entry.when > kEchoLifetime) entry.count = 0;
        ++entry.count;
        entry.when = Clock::now();
    }
    void forget(unsigned code, bool down) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[code][down];
        if (entry.count > 0) --entry.count;
    }
    // True when this event is the echo of one of ours.
    bool take(unsigned code, bool down) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[code][down];
        if (entry.count == 0 || Clock::now() - entry.when > kEchoLifetime) {
            entry.count = 0;
            return false;
        }
        --entry.count;
        return true;
    }

private:
    struct Entry {
        int count = 0;
        Clock::time_point when;
    };
    std::mutex mutex_;
    std::array<std::array<Entry, 2>, 256> entries_{};
};

class X11KeyBackend final : public KeyBackend {
public:
    X11KeyBackend() = default;
    ~X11KeyBackend() override;

    std::expected<void, std::string> start(KeyEventSink& sink) override;
    std::expected<bool, std::string> send_key(std::uint32_t code, bool down) override;
    std::expected<void, std::string> type_characters(std::u32string_view characters) override;

private:
    struct KeyInfo {
        KeyId key = KeyId::Other;
        bool modifier = false;
    };
    struct Spare {
        KeyCode code = 0;
        KeySym sym = NoSymbol;
        Clock::time_point last_used;
    };

    static void on_record(XPointer self, XRecordInterceptData* data);
    void run_hook();
    void handle_record(bool down, unsigned code);
    void handle_raw_release(unsigned code);
    void read_raw_events();
    std::expected<void, std::string> open_connections();
    std::expected<void, std::string> check_extensions();
    void choose_spares(const KeyboardMap& map);
    void fill_key_table(const KeyboardMap& map);
    void select_raw_releases();
    std::expected<void, std::string> start_recording();
    void restore_settled_spares(bool all);
    void remap(Spare& spare, KeySym sym);
    void wake_hook();

    DisplayPtr control_;  // creates and disables the RECORD context; owner's thread
    DisplayPtr data_;     // RECORD data; hook thread
    DisplayPtr raw_;      // XInput2 raw key releases and MappingNotify; hook thread
    DisplayPtr inject_;   // XTest and keymap changes; under inject_mutex_
    XRecordContext context_ = 0;
    int xi_opcode_ = -1;  // -1: no XInput2; raw releases are then not watched
    int wake_pipe_[2] = {-1, -1};
    std::thread hook_thread_;
    std::atomic<bool> stopping_ = false;
    KeyEventSink* sink_ = nullptr;

    // Written before the hook thread starts, then by the hook thread only.
    std::array<KeyInfo, 256> keys_{};
    // Fixed at start: the keycodes that typing borrows. Read by every thread.
    std::array<bool, 256> is_spare_{};

    EchoCounter record_echoes_;
    EchoCounter raw_echoes_;

    std::mutex inject_mutex_;  // guards inject_ and everything below
    std::vector<Spare> spares_;
    bool restore_pending_ = false;
};

X11KeyBackend::~X11KeyBackend() {
    if (hook_thread_.joinable()) {
        stopping_ = true;
        wake_hook();
        hook_thread_.join();
    }
    if (control_ && context_ != 0) {
        XRecordDisableContext(control_.get(), context_);
        XRecordFreeContext(control_.get(), context_);
        XSync(control_.get(), False);
    }
    if (inject_) {
        std::lock_guard lock(inject_mutex_);
        restore_settled_spares(true);
    }
    for (int fd : wake_pipe_) {
        if (fd >= 0) close(fd);
    }
}

std::expected<void, std::string> X11KeyBackend::start(KeyEventSink& sink) {
    XInitThreads();
    if (auto opened = open_connections(); !opened) return opened;
    if (auto offered = check_extensions(); !offered) return offered;
    KeyboardMap map = read_keyboard_map(control_.get());
    choose_spares(map);
    fill_key_table(map);
    select_raw_releases();
    if (auto recording = start_recording(); !recording) return recording;
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(std::string("cannot create the hook thread's wake-up pipe"));
    }
    sink_ = &sink;
    hook_thread_ = std::thread([this] { run_hook(); });
    return {};
}

std::expected<void, std::string> X11KeyBackend::open_connections() {
    const char* display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0') {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* session = std::getenv("XDG_SESSION_TYPE");
        if ((wayland != nullptr && *wayland != '\0') ||
            (session != nullptr && std::string(session) == "wayland")) {
            return std::unexpected(std::string(
                "no X11 session: this is a Wayland session without X11 access (DISPLAY is not set); the "
                "global hotkey and typing need an X11 session"));
        }
        return std::unexpected(std::string(
            "no X11 session: DISPLAY is not set; the global hotkey and typing need an X11 session"));
    }
    control_.reset(XOpenDisplay(nullptr));
    data_.reset(XOpenDisplay(nullptr));
    raw_.reset(XOpenDisplay(nullptr));
    inject_.reset(XOpenDisplay(nullptr));
    if (!control_ || !data_ || !raw_ || !inject_) {
        control_.reset();
        data_.reset();
        raw_.reset();
        inject_.reset();
        return std::unexpected("cannot open the X11 display \"" + std::string(display_name) + "\"");
    }
    return {};
}

std::expected<void, std::string> X11KeyBackend::check_extensions() {
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_.get(), &major, &minor)) {
        return std::unexpected(std::string(
            "the X server offers no RECORD extension, which is needed to watch the global hotkey"));
    }
    int event_base = 0, error_base = 0;
    if (!XTestQueryExtension(inject_.get(), &event_base, &error_base, &major, &minor)) {
        return std::unexpected(
            std::string("the X server offers no XTEST extension, which is needed to type text"));
    }
    return {};
}

// Keycodes without any keysym, which typing borrows; fixed from here on.
void X11KeyBackend::choose_spares(const KeyboardMap& map) {
    // From the top down: the low keycodes are the ones keyboards actually send.
    for (int code = map.max_code; code >= map.min_code && spares_.size() < kMaxSpares; --code) {
        bool empty = true;
        for (int level = 0; level < map.per_code; ++level) {
            if (map.sym(code, level) != NoSymbol) empty = false;
        }
        if (empty) {
            spares_.push_back({static_cast<KeyCode>(code), NoSymbol, {}});
            is_spare_[static_cast<std::size_t>(code)] = true;
        }
    }
}

void X11KeyBackend::fill_key_table(const KeyboardMap& map) {
    for (int code = map.min_code; code <= map.max_code; ++code) {
        if (is_spare_[static_cast<std::size_t>(code)]) continue;
        KeySym sym = map.per_code > 0 ? map.sym(code, 0) : NoSymbol;
        keys_[static_cast<std::size_t>(code)] = {key_id_of(sym), is_modifier_keysym(sym)};
    }
}

// Only to notice a user letting go of a key that typing had released (see the top of this file); without
// XInput2 such releases simply go unseen.
void X11KeyBackend::select_raw_releases() {
    int xi_event = 0, xi_error = 0;
    if (XQueryExtension(raw_.get(), "XInputExtension", &xi_opcode_, &xi_event, &xi_error)) {
        int xi_major = 2, xi_minor = 1;
        if (XIQueryVersion(raw_.get(), &xi_major, &xi_minor) == Success) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyRelease);
            XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
            XISelectEvents(raw_.get(), DefaultRootWindow(raw_.get()), &mask, 1);
        } else {
            xi_opcode_ = -1;
        }
    } else {
        xi_opcode_ = -1;
    }
    XSync(raw_.get(), False);
}

std::expected<void, std::string> X11KeyBackend::start_recording() {
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return std::unexpected(std::string("out of memory for the RECORD range"));
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (context_ == 0) return std::unexpected(std::string("cannot create a RECORD context on the X server"));
    XSync(control_.get(), False);
    if (!XRecordEnableContextAsync(data_.get(), context_, &X11KeyBackend::on_record,
                                   reinterpret_cast<XPointer>(this))) {
        return std::unexpected(std::string("cannot enable the RECORD context on the X server"));
    }
    XFlush(data_.get());
    return {};
}

void X11KeyBackend::on_record(XPointer self, XRecordInterceptData* data) {
    if (data->category == XRecordFromServer && data->data_len > 0) {
        int type = data->data[0] & 0x7f;
        if (type == KeyPress || type == KeyRelease) {
            reinterpret_cast<X11KeyBackend*>(self)->handle_record(type == KeyPress, data->data[1]);
        }
    }
    XRecordFreeData(data);
}

void X11KeyBackend::handle_record(bool down, unsigned code) {
    if (code > 255 || is_spare_[code]) return;
    KeyOrigin origin = record_echoes_.take(code, down) ? KeyOrigin::Synthesized : KeyOrigin::User;
    if (origin == KeyOrigin::Synthesized) {
        // The raw releases come on a connection of their own, so they may lag behind RECORD. Our own event
        // is reported only after every release that the server took before it: one the server dropped
        // (typing had the key up) is how typing learns that the user let go of a key it presses again.
        XSync(raw_.get(), False);
        read_raw_events();
    }
    sink_->on_key_event({code, keys_[code].key, down, keys_[code].modifier, origin});
}

void X11KeyBackend::handle_raw_release(unsigned code) {
    if (code > 255 || is_spare_[code]) return;
    if (raw_echoes_.take(code, false)) return;
    // Most of these only repeat a release that RECORD reports too; the facility treats them as a mere sign
    // that the user touched the key.
    sink_->on_key_event({code, keys_[code].key, false, keys_[code].modifier, KeyOrigin::UserUnseen});
}

void X11KeyBackend::read_raw_events() {
    Display* raw = raw_.get();
    while (XPending(raw) > 0) {
        XEvent event;
        XNextEvent(raw, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            // Our own remaps touch one spare keycode each; only a real layout change needs a new table.
            const auto& mapping = event.xmapping;
            bool only_spares = mapping.request == MappingKeyboard && mapping.count == 1 &&
                               is_spare_[static_cast<std::size_t>(mapping.first_keycode) & 0xff];
            if (!only_spares) fill_key_table(read_keyboard_map(raw));
        } else if (event.xcookie.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
                   XGetEventData(raw, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyRelease) {
                handle_raw_release(
                    static_cast<unsigned>(static_cast<XIRawEvent*>(event.xcookie.data)->detail));
            }
            XFreeEventData(raw, &event.xcookie);
        }
    }
}

void X11KeyBackend::run_hook() {
    Display* data = data_.get();
    Display* raw = raw_.get();
    while (!stopping_) {
        XRecordProcessReplies(data);
        read_raw_events();

        int timeout_ms = -1;
        {
            // Never wait for typing to end: key events must keep flowing meanwhile.
            std::unique_lock lock(inject_mutex_, std::try_to_lock);
            if (lock.owns_lock()) restore_settled_spares(false);
            if (!lock.owns_lock() || restore_pending_) timeout_ms = static_cast<int>(kSettle.count() / 4);
        }
        pollfd fds[3] = {{ConnectionNumber(data), POLLIN, 0},
                         {ConnectionNumber(raw), POLLIN, 0},
                         {wake_pipe_[0], POLLIN, 0}};
        poll(fds, 3, timeout_ms);
        if (fds[2].revents & POLLIN) {
            char drain[64];
            while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
    }
}

void X11KeyBackend::wake_hook() {
    if (wake_pipe_[1] < 0) return;
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
}

void X11KeyBackend::restore_settled_spares(bool all) {
    bool pending = false;
    bool changed = false;
    auto now = Clock::now();
    for (auto& spare : spares_) {
        if (spare.sym == NoSymbol) continue;
        if (all || now - spare.last_used >= kSettle) {
            KeySym empty = NoSymbol;
            XChangeKeyboardMapping(inject_.get(), spare.code, 1, &empty, 1);
            spare.sym = NoSymbol;
            changed = true;
        } else {
            pending = true;
        }
    }
    if (changed) XSync(inject_.get(), False);
    restore_pending_ = pending;
}

std::expected<bool, std::string> X11KeyBackend::send_key(std::uint32_t code, bool down) {
    if (code > 255) return std::unexpected("no X11 key has the keycode " + std::to_string(code));
    std::lock_guard lock(inject_mutex_);
    // A key already in that state is dropped by the server: RECORD will show nothing. Ask the server: the
    // hook may not have read the echo of our previous event yet, and an echo taken for the user's event
    // would make our own key-down run the hotkey.
    char keymap[32] = {};
    XQueryKeymap(inject_.get(), keymap);
    bool was_down = (static_cast<unsigned char>(keymap[code / 8]) >> (code % 8)) & 1;
    bool echoed = was_down != down;
    if (echoed) record_echoes_.expect(code, down);
    if (!down) raw_echoes_.expect(code, down);
    // Unlike Status-style calls, XTestFakeKeyEvent returns nonzero on success.
    if (XTestFakeKeyEvent(inject_.get(), code, down ? True : False, CurrentTime) == 0) {
        if (echoed) record_echoes_.forget(code, down);
        if (!down) raw_echoes_.forget(code, down);
        return std::unexpected("cannot synthesize a key event for keycode " + std::to_string(code));
    }
    // Synchronous: the server flushes RECORD data only when it writes to some client.
    XSync(inject_.get(), False);
    return echoed;
}

void X11KeyBackend::remap(Spare& spare, KeySym sym) {
    auto quiet_from = spare.last_used + kSettle;
    if (auto now = Clock::now(); now < quiet_from) std::this_thread::sleep_for(quiet_from - now);
    // The same keysym on both levels: a single one would make the key's type alphabetic, and an upper-case
    // letter would then come out in lower case.
    KeySym both_levels[2] = {sym, sym};
    XChangeKeyboardMapping(inject_.get(), spare.code, 2, both_levels, 1);
    spare.sym = sym;
}

std::expected<void, std::string> X11KeyBackend::type_characters(std::u32string_view characters) {
    std::lock_guard lock(inject_mutex_);
    if (spares_.empty()) {
        return std::unexpected(std::string("cannot type: the keyboard map has no free keycode to borrow"));
    }
    Display* display = inject_.get();
    // With Caps Lock on, a keysym with an upper case would come out upper case.
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    bool caps_locked = (state.locked_mods & LockMask) != 0;
    if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);

    std::expected<void, std::string> result;
    for (char32_t character : characters) {
        KeySym sym = keysym_for(character);
        Spare* spare = nullptr;
        for (auto& candidate : spares_) {
            if (candidate.sym == sym) spare = &candidate;
        }
        if (spare == nullptr) {
            spare = &spares_.front();
            for (auto& candidate : spares_) {
                if (candidate.last_used < spare->last_used) spare = &candidate;
            }
            remap(*spare, sym);
        }
        if (XTestFakeKeyEvent(display, spare->code, True, CurrentTime) == 0 ||
            XTestFakeKeyEvent(display, spare->code, False, CurrentTime) == 0) {
            result = std::unexpected(std::string("cannot synthesize a key event for typing"));
            break;
        }
        XSync(display, False);
        spare->last_used = Clock::now();
        std::this_thread::sleep_for(kGapBetweenKeys);
    }

    if (caps_locked) XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
    restore_pending_ = true;
    wake_hook();
    return result;
}

}  // namespace

std::unique_ptr<KeyBackend> make_platform_key_backend() {
    return std::make_unique<X11KeyBackend>();
}
