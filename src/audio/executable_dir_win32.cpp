#include <windows.h>

#include <stdexcept>
#include <string>

#include "executable_dir.h"

std::filesystem::path executable_directory() {
    // The module's wide path: an ANSI lookup would mangle folder names outside the code page. The
    // buffer grows until the whole path fits (paths may exceed MAX_PATH).
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::runtime_error("Cannot find the program's own directory: error " +
                                     std::to_string(GetLastError()));
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}
