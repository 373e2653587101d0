#include <windows.h>

#include <filesystem>

#include "replace_file.h"
#include "win32_text.h"

namespace {

std::unexpected<std::string> system_error(DWORD code) {
    return std::unexpected(system_error_text(code));
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view contents) {
    const std::wstring target = wide_from_utf8(path);
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return system_error(ERROR_ACCESS_DENIED);
    }

    // Beside the target, so that the rename stays on one volume; the process and tick make it unique.
    std::filesystem::path target_path(target);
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
    if (error == ERROR_SUCCESS &&
        !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        DeleteFileW(temporary.c_str());
        return system_error(error);
    }
    return {};
}
