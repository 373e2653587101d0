// Text in the ANSI code page under wine: the settings file and device names. wine takes its code page
// from LC_ALL, so CMake runs the Western suite under en_US (1252) and the Greek one under el_GR (1253),
// whose table leaves 0xAA, 0xD2 and 0xFF undefined.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device_name.h"
#include "settings_manager.h"
#include "system_text.h"

namespace {

// A fresh working directory for one test.
class InTemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        directory_ = std::filesystem::temp_directory_path() /
                     ("dictation-text-" + std::to_string(GetCurrentProcessId()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(directory_, ignored);
    }

    static void write_file(const std::string& bytes) {
        std::ofstream out("settings.json", std::ios::binary);
        out << bytes;
    }
    static std::string read_file() {
        std::ifstream in("settings.json", std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    SettingsManager store{"settings.json"};

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

class WesternCodePage : public InTemporaryDirectory {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 1252u) << "run with LC_ALL=en_US.UTF-8";
        InTemporaryDirectory::SetUp();
    }
};

class GreekCodePage : public InTemporaryDirectory {
protected:
    void SetUp() override {
        ASSERT_EQ(GetACP(), 1253u) << "run with LC_ALL=el_GR.UTF-8";
        InTemporaryDirectory::SetUp();
    }
};

TEST_F(WesternCodePage, SettingsFileInTheCodePageLoads) {
    const std::string bytes = "{\"language\": \"caf\xE9\", \"input_device_index\": 2}";
    write_file(bytes);
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->dump(), "{\"language\":\"caf\xC3\xA9\",\"input_device_index\":2}");
    EXPECT_EQ(read_file(), bytes);

    ASSERT_TRUE(store.save_settings(*loaded));
    EXPECT_EQ(read_file(), R"({"language": "caf\u00e9", "input_device_index": 2})");
}

// In the code page a UTF-8 byte-order mark is three letters, not JSON: the defaults, as on Linux.
TEST_F(WesternCodePage, ByteOrderMarkStillGivesTheDefaults) {
    const std::string bytes = "\xEF\xBB\xBF{\"language\": \"de-DE\", \"input_device_index\": 2}";
    write_file(bytes);
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(**loaded, *SettingsManager::defaults());
    EXPECT_EQ(read_file(), bytes);
}

// The bytes that cp1252 leaves undefined still decode, as the C1 controls.
TEST_F(WesternCodePage, EveryByteDecodes) {
    EXPECT_EQ(utf8_from_system_text("\x80\x81\xE9"), "\xE2\x82\xAC\xC2\x81\xC3\xA9");
}

// The code page is read first: a UTF-8 name reads as its cp1252 letters.
TEST_F(WesternCodePage, DeviceNamesReadInTheCodePageFirst) {
    EXPECT_EQ(device_name_as_utf8("Mikrofon (Caf\xE9)"), "Mikrofon (Caf\xC3\xA9)");
    EXPECT_EQ(device_name_as_utf8("Caf\xC3\xA9"), "Caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(device_name_as_utf8(""), "");
}

TEST_F(GreekCodePage, UndefinedBytesStopTheLoad) {
    const std::string bytes = "{\"language\": \"\xE1\xAA\"}";
    write_file(bytes);
    auto loaded = store.load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "settings file 'settings.json' cannot be read: it is not text in the system's code page 1253");
    EXPECT_EQ(read_file(), bytes);
}

TEST_F(GreekCodePage, SettingsFileInTheCodePageLoads) {
    write_file("{\"language\": \"\xE5\xEB\"}");
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->dump(), "{\"language\":\"\xCE\xB5\xCE\xBB\"}");
}

// Code page first, then UTF-8, then Latin-1.
TEST_F(GreekCodePage, DeviceNamesFallBackToUtf8ThenLatin1) {
    EXPECT_EQ(device_name_as_utf8("\xCC\xE9\xEA"), "\xCE\x9C\xCE\xB9\xCE\xBA");  // Greek in cp1253
    EXPECT_EQ(device_name_as_utf8("\xD2\xAA"), "\xD2\xAA");                      // undefined in cp1253: UTF-8
    EXPECT_EQ(device_name_as_utf8("\xFF\xAA"), "\xC3\xBF\xC2\xAA");              // neither: Latin-1
}

}  // namespace
