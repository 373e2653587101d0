/*
 * Replaces the program-wide operator new so a test can make exactly one chosen allocation throw
 * std::bad_alloc. fail_allocation arms a countdown and says which threads count;
 * this_allocation_fails counts only calls whose return address lies in the executable's own code,
 * between __executable_start and etext. The counted call that brings the countdown to zero throws
 * and disarms, so all later allocations succeed.
 */
#include "allocation_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<Where> failing_where{Where::Nowhere};
std::atomic<std::thread::id> arming_thread;
std::atomic<int> allocations_left{0};

// The program's own code, as the linker lays it out: the libraries that it loads (JACK's is C++ and
// allocates too) are left alone.
extern "C" const char __executable_start;
extern "C" const char etext;

// fetch_sub returns the value before subtracting: with nth 3, the third counted call sees 1 and
// fails, and any later one sees 0 or less.
bool this_allocation_fails(const void* caller) {
    const Where where = failing_where;
    if (where == Where::Nowhere) return false;
    const auto* code = static_cast<const char*>(caller);
    if (code < &__executable_start || code >= &etext) return false;
    const bool on_arming_thread = std::this_thread::get_id() == arming_thread.load();
    if (on_arming_thread != (where == Where::ThisThread)) return false;
    if (allocations_left.fetch_sub(1) != 1) return false;
    failing_where = Where::Nowhere;
    return true;
}

}  // namespace

void fail_allocation(int nth, Where where) {
    // The thread and count are stored before where, so any allocation that sees the new where also
    // sees a complete arming.
    arming_thread = std::this_thread::get_id();
    allocations_left = nth;
    failing_where = where;
}

bool allocation_failed() {
    return failing_where == Where::Nowhere;
}

void stop_failing() {
    failing_where = Where::Nowhere;
}

void* operator new(std::size_t size) {
    if (this_allocation_fails(__builtin_return_address(0))) throw std::bad_alloc();
    // malloc(0) may return null, so at least one byte is requested to keep a non-null result for a
    // zero-size request.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// Memory from this operator new comes from malloc, so both delete forms release it with free.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
