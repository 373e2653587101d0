#include <windows.h>
// mmsystem.h needs the types of windows.h first.
#include <mmsystem.h>

#include <string>

#include "sound_player.h"
#include "win32_text.h"

namespace {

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
