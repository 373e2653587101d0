#include <windows.h>

#include <filesystem>

#include "replace_file.h"
#include "win32_text.h"

namespace {

std::unexpected<std::string> system_error(DWORD code) {
    return std::unexpected(system_error_text(code));
}

// What the replacement carries over from the file it replaces. A read-only file is refused before;
// the rest (directory, compressed, encrypted, sparse) is the file system's own doing.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct Target {
    std::wstring path;
    DWORD attributes = 0;
    bool exists = false;
};

// The file that `path` names once its symbolic links are followed, chains included: the system follows
// them as it opens the file, and then names the file it opened. A missing file is created under `path`.
// A link whose target is missing is refused and left as it is: only its raw reparse data would say
// where that target belongs, and replacing the link would cut the settings off from where they live.
std::expected<Target, DWORD> final_target(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return std::unexpected(error);
        // Without following links, these are the link's own attributes.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return std::unexpected(error);
        }
        return Target{path};
    }

    Target target{{}, 0, true};
    DWORD error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) error = GetLastError();
    target.attributes = information.dwFileAttributes;
    target.path.resize(MAX_PATH);
    while (error == ERROR_SUCCESS) {
        // The length without the terminator once it fits; otherwise the size that it needs.
        const DWORD length = GetFinalPathNameByHandleW(
            file, target.path.data(), static_cast<DWORD>(target.path.size()), VOLUME_NAME_DOS);
        if (length == 0) {
            error = GetLastError();
        } else if (length < target.path.size()) {
            target.path.resize(length);
            break;
        } else {
            target.path.resize(length);
        }
    }
    CloseHandle(file);
    if (error != ERROR_SUCCESS) return std::unexpected(error);
    return target;
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view contents) {
    const auto target = final_target(wide_from_utf8(path));
    if (!target) return system_error(target.error());
    if (target->exists && (target->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return system_error(ERROR_ACCESS_DENIED);
    }

    // Beside the target, so that the rename stays on one volume; the process and tick make it unique.
    // It takes the directory's inherited permissions, as the file it replaces most likely did.
    std::filesystem::path target_path(target->path);
    std::wstring temporary = (target_path.parent_path() / (L"." + target_path.filename().wstring() + L"." +
                                                           std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                           std::to_wstring(GetTickCount64())))
                                 .wstring();
    HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error(GetLastError());

    DWORD error = ERROR_SUCCESS;
    while (!contents.empty() && error == ERROR_SUCCESS) {
        DWORD written = 0;
        DWORD chunk = contents.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(contents.size());
        if (!WriteFile(file, contents.data(), chunk, &written, nullptr)) {
            error = GetLastError();
        } else {
            contents.remove_prefix(written);
        }
    }
    if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    // Set once the writing is over, since writing marks a file for archiving.
    if (error == ERROR_SUCCESS && target->exists) {
        const DWORD attributes = target->attributes & kept_attributes;
        if (!SetFileAttributesW(temporary.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL)) {
            error = GetLastError();
        }
    }
    if (error == ERROR_SUCCESS && !MoveFileExW(temporary.c_str(), target->path.c_str(),
                                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        DeleteFileW(temporary.c_str());
        return system_error(error);
    }
    return {};
}
