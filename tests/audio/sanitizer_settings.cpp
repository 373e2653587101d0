// Linked into the audio tests, and only there: keeps the sanitizers' reports to our own code. The
// ALSA plugins, libpulse and JACK keep process-wide allocations for good, and libpulse's own locks
// are invisible to ThreadSanitizer. The two hooks are called by the sanitizer runtimes alone.
#include <dlfcn.h>

extern "C" {

const char* __lsan_default_suppressions();
const char* __lsan_default_suppressions() {
    return "leak:libasound\n"
           "leak:libpulse\n"
           "leak:libportaudio\n"
           "leak:libjack\n";
}

const char* __tsan_default_suppressions();
const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulsecommon-16.1.so\n"
           "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libasound_module_pcm_pulse.so\n"
           "race:libpulsecommon\n"
           "race:libpulse\n"
           "race:libasound\n"
           "race:libportaudio\n"
           "deadlock:libpulsecommon\n";
}

// ALSA unloads its plugins (and the many libraries they pull in) when a device closes, after which
// LeakSanitizer can no longer name the library that made an allocation: kept loaded, the
// suppressions above apply.
int dlclose(void*) {
    return 0;
}

}  // extern "C"
