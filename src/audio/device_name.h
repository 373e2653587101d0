#pragma once

#include <string>
#include <string_view>

// A device's name as PortAudio hands it over, as UTF-8: decoded in the system's default code page first
// (the ANSI code page on Windows, where some host APIs give names in it; UTF-8 on Linux), else as UTF-8.
// Bytes that neither reads are taken as Latin-1, so that a name is always valid text.
std::string device_name_as_utf8(std::string_view raw);
