#include "device_name.h"

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

struct Case {
    std::string raw;
    std::string name;
};

// On Linux names are read as UTF-8 first; bytes that are not strict UTF-8 are read as Latin-1.
TEST(DeviceName, Utf8FirstThenLatin1) {
    const Case cases[] = {
        {"", ""},
        {"Built-in Audio Analog Stereo", "Built-in Audio Analog Stereo"},
        {"Caf\xC3\xA9 \xF0\x9F\x8E\xA4 USB", "Caf\xC3\xA9 \xF0\x9F\x8E\xA4 USB"},
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"Mic\xA0\xFF", "Mic\xC2\xA0\xC3\xBF"},
        {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},  // one stray byte: the whole name is Latin-1
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // an overlong form is not UTF-8
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // nor is a surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // nor a code point past U+10FFFF
    };
    for (const auto& c : cases) {
        const std::string name = device_name_as_utf8(c.raw);
        EXPECT_EQ(name, c.name) << c.raw;
        EXPECT_TRUE(is_utf8(name)) << c.raw;
    }
}

}  // namespace
