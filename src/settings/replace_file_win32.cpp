#include <windows.h>

#include <filesystem>

#include "replace_file.h"

namespace {

std::wstring wide_from_utf8(std::string_view utf8) {
    if (utf8.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string utf8_from_wide(const std::wstring& wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

std::unexpected<std::string> system_error(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return std::unexpected("error " + std::to_string(code));
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return std::unexpected(utf8_from_wide(text));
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
