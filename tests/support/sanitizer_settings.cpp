// Linked into every test: keeps the sanitizers' reports to our own code. The ALSA plugins, libpulse,
// JACK and the GTK stack (fontconfig, glib, pango, X11 ...) keep process-wide allocations for good, and
// their own locks are invisible to ThreadSanitizer. The hooks are called by the sanitizer runtimes alone.
#include <dlfcn.h>

extern "C" {

const char* __lsan_default_suppressions();
const char* __lsan_default_suppressions() {
    return "leak:libasound\n"
           "leak:libpulse\n"
           "leak:libportaudio\n"
           "leak:libjack\n"
           "leak:libfontconfig\n"
           "leak:libglib\n"
           "leak:libgobject\n"
           "leak:libgio\n"
           "leak:libgtk-3\n"
           "leak:libgdk-3\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libX11\n"
           "leak:libxkbcommon\n"
           "leak:libatk\n"
           "leak:libdbus\n"
           "leak:libgdk_pixbuf\n"
           "leak:libwx_gtk3u_core\n"
           "leak:libwx_baseu\n";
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
           "deadlock:libpulsecommon\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgtk-3.so.0\n"
           "called_from_lib:libgdk-3.so.0\n"
           "called_from_lib:libX11.so.6\n"
           "race:libglib\n"
           "race:libgio\n"
           "race:libgtk\n"
           "race:libgdk\n"
           "race:libX11\n"
           "mutex:libX11\n"
           "mutex:libXext\n";
}

// ALSA unloads its plugins (and the many libraries they pull in) when a device closes, after which
// LeakSanitizer can no longer name the library that made an allocation: kept loaded, the
// suppressions above apply.
int dlclose(void*) {
    return 0;
}

}  // extern "C"
