#include <stdexcept>
#include <system_error>

#include "executable_dir.h"

std::filesystem::path executable_directory() {
    std::error_code error;
    // The kernel's link to the file that was executed, whatever the working directory or argv[0].
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("Cannot find the program's own directory: " + error.message());
    return executable.parent_path();
}
