// Figures for the README, not a test: run inside tests/desktop-env.sh.
//   idle CPU of the facility over 10 s; latency from a synthesized key event to the callback;
//   time to type 100 characters (the program's own 50 ms pauses left out).

#include <X11/keysym.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "keyboard_facility.h"
#include "test_environment.h"
#include "x11_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns user plus system CPU time of the whole process, so the idle figure also counts every
// thread the facility runs. For example, 1 s 600000 us of user time and 0 s 500000 us of system
// time give 2.1 s.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

int main() {
    TemporaryDirectory directory;
    x11_desktop::TextTarget target(directory.path());
    x11_desktop::User user;
    KeyboardFacility& facility = platform_keyboard_facility();

    std::mutex mutex;
    std::condition_variable called;
    Clock::time_point called_at;
    int calls = 0;
    // The callback runs off the main thread, so it records its time and count under the mutex and
    // then wakes the waiting loop.
    if (auto added = facility.add_hotkey("ctrl+windows+h",
                                         [&] {
                                             std::lock_guard lock(mutex);
                                             called_at = Clock::now();
                                             ++calls;
                                             called.notify_all();
                                         });
        !added) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        return 1;
    }

    // Measured across a 10 s sleep with one hotkey registered and no keys pressed.
    double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("idle CPU over 10 s: %.1f ms\n", (cpu_seconds() - cpu_before) * 1000);

    // Ctrl and Super stay held for all 300 presses, so each H down alone completes the hotkey.
    user.press(XK_Control_L);
    user.press(XK_Super_L);
    unsigned h = user.code(XK_h);
    std::vector<double> latencies;
    for (int i = 0; i < 300; ++i) {
        std::unique_lock lock(mutex);
        // The count is read before the press is sent, and the lock is dropped so the callback can
        // take it. The predicate then still catches a callback that ran before wait_for started.
        int before = calls;
        auto sent = Clock::now();
        lock.unlock();
        user.key(h, true);
        lock.lock();
        if (!called.wait_for(lock, std::chrono::seconds(2), [&] { return calls > before; })) {
            std::fprintf(stderr, "hotkey lost\n");
            return 1;
        }
        // Both times come from the same steady clock, so the difference is the delay from sending
        // to the callback.
        latencies.push_back(milliseconds(called_at - sent));
        lock.unlock();
        // H goes up again before the next round, so every iteration sends a fresh key-down.
        user.key(h, false);
    }
    user.release(XK_Super_L);
    user.release(XK_Control_L);
    std::sort(latencies.begin(), latencies.end());
    // With 300 sorted values, the median is element 150 and the 95th percentile is element 285.
    std::printf("key event to callback, 300 presses: median %.3f ms, 95th percentile %.3f ms\n",
                latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100]);

    std::string ascii, mixed;
    for (int i = 0; i < 100; ++i) ascii += static_cast<char>('a' + i % 26);
    const char* const pieces[] = {
        "a", "\xc3\xa9", "\xce\xb1", "\xe2\x9c\x93", "\xf0\x9f\x98\x80", "\xe6\x97\xa5",
        "b", " ",        "\xd0\xb6", "\xc3\xb6"};
    // The index (i*7 + i/10) % 10 spreads the pieces: i=0 gives 0, i=1 gives 7 and i=10 gives 1.
    for (int i = 0; i < 100; ++i) mixed += pieces[(i * 7 + i / 10) % 10];
    for (const auto& [name, text] :
         {std::pair{"100 ASCII letters", ascii}, std::pair{"100 mixed characters", mixed}}) {
        std::size_t before = target.received().size();
        auto start = Clock::now();
        if (!facility.write(text)) return 1;
        auto one_call = Clock::now() - start;
        start = Clock::now();
        std::size_t at = 0;
        // Second pass: one write per character. Each slice is extended over UTF-8 continuation
        // bytes (top bits 10) so no character is split.
        while (at < text.size()) {
            std::size_t length = 1;
            while (at + length < text.size() &&
                   (static_cast<unsigned char>(text[at + length]) & 0xc0) == 0x80)
                ++length;
            if (!facility.write(text.substr(at, length))) return 1;
            at += length;
        }
        auto per_character = Clock::now() - start;
        // Each text is written twice, once whole and once piecewise, so 2*size more bytes must
        // reach the target.
        bool arrived = target.wait_for(before + 2 * text.size()).size() == before + 2 * text.size();
        std::printf("%s: one call %.0f ms, one call per character %.0f ms%s\n", name, milliseconds(one_call),
                    milliseconds(per_character), arrived ? "" : " (NOT ALL ARRIVED)");
    }
    return 0;
}
