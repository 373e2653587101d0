#pragma once

#include <expected>
#include <string>
#include <string_view>

// Replaces the file at `path` (UTF-8, relative to the working directory) with `contents` atomically:
// written to a temporary file beside it, flushed to disk, then renamed over it, so that a failure leaves
// the previous content whole. A symbolic link is followed (chains too) and the file it names is
// replaced, the link left as it is. On Linux the replacement keeps the old file's mode and owner, a new
// file gets what a plain open would give it, and a link to a missing file creates that file; on Windows
// it keeps the old file's hidden, system, archive and not-indexed attributes, and a link to a missing
// file is an error. A file that exists but may not be written stays as it is, although the rename could
// replace it. On failure, the system's text for the cause. One file per platform.
std::expected<void, std::string> replace_file_contents(const std::string& path, std::string_view contents);
