#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "replace_file.h"

namespace {

std::unexpected<std::string> system_error(int code) {
    return std::unexpected(std::string(std::strerror(code)));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The file that `path` names once its symbolic links are followed, chains included; a relative link
// counts from the directory that holds it. The last link may dangle: its target is then the file to
// create. Only the last component matters, since the rename goes through the directories' links itself.
std::expected<std::filesystem::path, int> link_target(std::filesystem::path path) {
    // The kernel's own limit on links in one lookup.
    constexpr int most_links = 40;
    for (int followed = 0;; ++followed) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(errno);
        }
        if (!S_ISLNK(status.st_mode)) return path;
        if (followed == most_links) return std::unexpected(ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return std::unexpected(errno);
        if (static_cast<size_t>(length) == target.size()) return std::unexpected(ENAMETOOLONG);
        target.resize(static_cast<size_t>(length));
        path = path.parent_path() / target;
    }
}

// A new file beside `target`, created as a plain open would create it: 0644 as reduced by the umask.
// The process's id and a count make its name; O_EXCL steps over a leftover of the same name.
std::expected<int, int> create_temporary(const std::filesystem::path& target, std::string& name) {
    static std::atomic<unsigned> count{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                                        "-" + std::to_string(count++)))
                   .string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view contents) {
    auto target = link_target(path);
    if (!target) return system_error(target.error());

    struct stat old_file {};
    const bool exists = ::stat(target->c_str(), &old_file) == 0;
    if (exists && ::access(target->c_str(), W_OK) != 0) return system_error(errno);

    std::string temporary;
    auto created = create_temporary(*target, temporary);
    if (!created) return system_error(created.error());
    const int fd = *created;

    int error = 0;
    if (exists) {
        // The replacement keeps who may read the settings: the old file's owner, group and mode. Giving
        // a file away takes privileges that a user lacks; the mode still holds then.
        if ((old_file.st_uid != ::geteuid() || old_file.st_gid != ::getegid()) &&
            ::fchown(fd, old_file.st_uid, old_file.st_gid) != 0)
            (void)::fchown(fd, static_cast<uid_t>(-1), old_file.st_gid);
        if (::fchmod(fd, old_file.st_mode & 0777) != 0) error = errno;
    }
    if (error == 0 && !write_all(fd, contents)) {
        error = errno;
    } else if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target->c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return system_error(error);
    }
    return {};
}
