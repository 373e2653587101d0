#pragma once

#include <filesystem>

// The directory that holds the running program's executable file, found from the running process
// (the working directory plays no part). Throws std::runtime_error when the system cannot tell.
std::filesystem::path executable_directory();
