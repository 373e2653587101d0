#include <windows.h>
// mmsystem.h needs the types of windows.h first.
#include <mmsystem.h>

#include <string>

#include "sound_player.h"

namespace {

std::string utf8_from_wide(const std::wstring& wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

// The system's text for a Win32 error code, without the line break it ends with.
std::string system_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8_from_wide(text);
}

class Win32SoundPlayer final : public SoundPlayer {
  public:
    std::expected<void, std::string> play(const std::filesystem::path& file) override {
        // PlaySound sets no error code of its own for most failures (a missing or unplayable file,
        // no output device): a code left at zero means it could only tell that nothing was played.
        SetLastError(ERROR_SUCCESS);
        if (PlaySoundW(file.c_str(), nullptr, SND_FILENAME)) return {};
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS)
            return std::unexpected("no sound could be played from " + utf8_from_wide(file.native()));
        return std::unexpected(system_error_text(code));
    }
};

}  // namespace

std::unique_ptr<SoundPlayer> create_platform_sound_player() {
    return std::make_unique<Win32SoundPlayer>();
}
