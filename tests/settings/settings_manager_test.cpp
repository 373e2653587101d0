/*
 * Tests for SettingsManager, which reads a JSON settings record from a path taken relative to the
 * working directory and writes one back there. The fixture's temporary directory is the working
 * directory during each test, so plain "settings.json" lands inside it. Loading yields either a
 * pointer to a record or an error string: a missing, malformed or too deeply nested file gives a
 * fresh defaults record and leaves the file untouched, while an unreadable file or bytes that are
 * not UTF-8 give an error. Saving writes one ASCII line in the record's own key order and must
 * leave the old file whole and no other file when it fails.
 */
#include "settings_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_environment.h"

namespace {

using nlohmann::ordered_json;

// Binary mode keeps the bytes exact, so cases such as a byte-order mark or CRLF line ends reach
// the loader unchanged.
void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

// Returns the whole file byte for byte, so tests can check that loading left a file untouched or
// that a save wrote exact bytes.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only names are kept, in the iterator's unspecified order; the tests compare against a single
// name, so order never matters.
std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// directory is declared before store, so it is made first and destroyed last, outliving the
// manager.
class SettingsManagerTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    SettingsManager store{"settings.json"};
};

// With no file, two loads must each build their own record, in the key order language then
// input_device_index, and must not write the defaults to disk.
TEST_F(SettingsManagerTest, NoFileGivesFreshDefaultsAndCreatesNothing) {
    auto first = store.load_settings();
    auto second = store.load_settings();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->dump(), R"({"language":"en-US","input_device_index":0})");
    EXPECT_NE(first->get(), second->get()) << "each load makes its own defaults record";
    EXPECT_FALSE(std::filesystem::exists("settings.json"));
}

class InvalidSettingsFile : public SettingsManagerTest, public ::testing::WithParamInterface<std::string> {};

// Every form below must load as defaults rather than fail, and the file must stay byte for byte as
// written.
TEST_P(InvalidSettingsFile, GivesDefaultsAndLeavesTheFileAlone) {
    write_file("settings.json", GetParam());
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(**loaded, *SettingsManager::defaults());
    EXPECT_EQ(read_file("settings.json"), GetParam());
}

// Besides empty, blank, truncated and trailing-text input, a byte-order mark before an otherwise
// valid object and a bare NaN also count as not JSON.
INSTANTIATE_TEST_SUITE_P(Forms, InvalidSettingsFile,
                         ::testing::Values("", "   \n", "not json", R"({"language": "de-DE"} trailing)",
                                           R"({"language": "de-DE"}{})", R"({"language": )",
                                           "\xEF\xBB\xBF{\"language\": \"de-DE\", \"input_device_index\": 2}",
                                           "{'language': 'de-DE'}", "NaN"));

class ValidSettingsFile : public SettingsManagerTest,
                          public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// A valid document comes back as it is: no keys filled in, none checked, order kept.
TEST_P(ValidSettingsFile, IsReturnedUnchanged) {
    const auto& [bytes, expected_dump] = GetParam();
    write_file("settings.json", bytes);
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->dump(), expected_dump);
}

INSTANTIATE_TEST_SUITE_P(Documents, ValidSettingsFile,
                         ::testing::Values(std::pair{R"({"language": "de-DE", "input_device_index": 3})",
                                                     R"({"language":"de-DE","input_device_index":3})"},
                                           std::pair{R"({"language": "fr-FR"})", R"({"language":"fr-FR"})"},
                                           std::pair{R"({"zeta": 1, "language": "fr-FR", "alpha": [true]})",
                                                     R"({"zeta":1,"language":"fr-FR","alpha":[true]})"},
                                           std::pair{R"({"input_device_index": "two", "language": 7})",
                                                     R"({"input_device_index":"two","language":7})"},
                                           std::pair{"[1, 2]", "[1,2]"}, std::pair{"42", "42"},
                                           std::pair{"\r\n\t {\"language\" : \"\\u00e9\"}\r\n",
                                                     "{\"language\":\"\xC3\xA9\"}"}));

// nested_list(3) gives "[[[]]]": levels opening brackets, then as many closing ones.
std::string nested_list(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Nested far past what the program can copy or write out without exhausting its stack: read as text that
// is not JSON, whichever member holds the nesting.
TEST_F(SettingsManagerTest, TooDeeplyNestedDocumentGivesDefaultsAndLeavesTheFileAlone) {
    // 300000 levels, once in each member position, must not overflow the stack; 1000 list levels
    // inside the object make 1001, one past the limit.
    const std::string deep = nested_list(300000);
    const std::string files[] = {
        R"({"language": )" + deep + R"(, "input_device_index": 0})",
        R"({"input_device_index": 0, "language": )" + deep + "}",
        R"({"language": )" + nested_list(1000) + "}",  // 1001 levels with the object
    };
    for (const auto& bytes : files) {
        write_file("settings.json", bytes);
        auto loaded = store.load_settings();
        ASSERT_TRUE(loaded) << loaded.error();
        // Only the first 40 bytes are printed on failure, keeping the message short for the
        // 300000-level case.
        EXPECT_EQ(**loaded, *SettingsManager::defaults()) << bytes.substr(0, 40);
        EXPECT_EQ(read_file("settings.json"), bytes);
    }
}

// At the limit the document is an ordinary one: it loads, is written out, and reads back the same.
TEST_F(SettingsManagerTest, NestingUpToTheLimitLoadsAndSavesBack) {
    // 999 list levels plus the enclosing object make exactly 1000, the deepest document that still
    // loads.
    const std::string bytes = R"({"input_device_index": 1, "language": )" + nested_list(999) + "}";
    write_file("settings.json", bytes);
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)->dump(), R"({"input_device_index":1,"language":)" + nested_list(999) + "}");
    // Saving must also cope with this depth, and loading the saved file must give an equal record.
    ASSERT_TRUE(store.save_settings(*loaded));
    auto again = store.load_settings();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(**again, **loaded);
}

TEST_F(SettingsManagerTest, UnreadableFileIsAnErrorNotDefaults) {
    // A directory where the file should be makes reading fail; the error must name the path and
    // carry the system's message.
    std::filesystem::create_directory("settings.json");
    auto loaded = store.load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), ::testing::HasSubstr("settings.json"));
    EXPECT_THAT(loaded.error(), ::testing::HasSubstr("Is a directory"));
}

TEST_F(SettingsManagerTest, BytesThatAreNotTextAreAnError) {
    // The bytes 0xFF 0xFE are not valid UTF-8, so this is an error, unlike malformed JSON, which
    // gives defaults.
    write_file("settings.json", "{\"language\": \"\xFF\xFE\"}");
    auto loaded = store.load_settings();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), ::testing::HasSubstr("not UTF-8"));
}

TEST_F(SettingsManagerTest, WritesOneAsciiLineInTheRecordsOrder) {
    struct Case {
        ordered_json record;
        std::string bytes;
    };
    const Case cases[] = {
        {ordered_json{{"language", "en-US"}, {"input_device_index", 0}},
         R"({"language": "en-US", "input_device_index": 0})"},
        {ordered_json{{"language", "zh-TW"}, {"input_device_index", 12}},
         R"({"language": "zh-TW", "input_device_index": 12})"},
        {ordered_json{{"input_device_index", -1}, {"language", "x"}},
         R"({"input_device_index": -1, "language": "x"})"},
        {ordered_json{{"language", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"}},
         R"({"language": "\u00e9\u2713\ud83d\ude00"})"},
        {ordered_json{{"language", "a\"b\\c\n\x01\x7F"}}, "{\"language\": \"a\\\"b\\\\c\\n\\u0001\x7F\"}"},
    };
    for (const auto& c : cases) {
        // Each save overwrites the file left by the previous case.
        ASSERT_TRUE(store.save_settings(make_settings_record(c.record)));
        EXPECT_EQ(read_file("settings.json"), c.bytes);
    }
}

TEST_F(SettingsManagerTest, SavedRecordLoadsBackTheSame) {
    auto record = make_settings_record(ordered_json{{"language", "pt-BR"}, {"input_device_index", 5}});
    ASSERT_TRUE(store.save_settings(record));
    auto loaded = store.load_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->dump(), record->dump());
    // Only settings.json may remain in the directory, so the save leaves no temporary file behind.
    EXPECT_EQ(directory_entries(directory.path()), std::vector<std::string>{"settings.json"});
}

// The relative path is resolved against the working directory at save time, not when the manager
// was built.
TEST_F(SettingsManagerTest, FollowsTheWorkingDirectory) {
    std::filesystem::create_directory("elsewhere");
    std::filesystem::current_path("elsewhere");
    ASSERT_TRUE(store.save_settings(SettingsManager::defaults()));
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "elsewhere" / "settings.json"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "settings.json"));
}

// A save that fails part-way (here: the file size limit) leaves the old file whole and no litter.
TEST_F(SettingsManagerTest, FailedSaveKeepsThePreviousContent) {
    const std::string old_content = R"({"language": "de-DE", "input_device_index": 1})";
    write_file("settings.json", old_content);

    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of killing the
    // test process.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tiny = saved;
    // 10 bytes is shorter than the new record, so the write stops part-way.
    tiny.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto result = store.save_settings(
        make_settings_record(ordered_json{{"language", "fr-FR"}, {"input_device_index", 2}}));
    // The limit and handler are restored before any assertion, since a failing ASSERT returns
    // early and would leave them in place for later tests.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::HasSubstr("cannot be written"));
    EXPECT_EQ(read_file("settings.json"), old_content);
    EXPECT_EQ(directory_entries(directory.path()), std::vector<std::string>{"settings.json"});
}

// The parent directory does not exist; the save fails and the error carries the system's message.
TEST_F(SettingsManagerTest, SaveIntoAMissingDirectoryFails) {
    SettingsManager elsewhere("no-such-directory/settings.json");
    auto result = elsewhere.save_settings(SettingsManager::defaults());
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
