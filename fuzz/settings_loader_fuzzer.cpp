// Any bytes as settings.json: loading gives a record or a clear error, never a crash, a leak or a hang.
// A record that loads and can be written is written and read back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings_manager.h"

namespace {

std::string scratch_file() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/settings-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/settings.json";
    }();
    return path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_file();
    write_file(path, data, size);
    const SettingsManager manager(path);
    auto loaded = manager.load_settings();
    if (!loaded) {
        if (loaded.error().empty()) std::abort();  // an error must say what went wrong
        return 0;
    }
    if (!*loaded) std::abort();

    // Saving what was loaded and loading it again gives the same document.
    auto text = SettingsManager::serialize(**loaded);
    if (!text) return 0;  // strings that are not UTF-8 are refused, not written
    if (auto saved = manager.save_settings(*loaded); !saved) std::abort();
    auto again = manager.load_settings();
    if (!again || **again != **loaded) std::abort();
    return 0;
}
