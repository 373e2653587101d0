// Saving the settings file under wine: through symbolic links to the file they name, keeping the old
// file's attributes, and refusing a read-only file. wine 8 neither makes Windows links
// (CreateSymbolicLinkW makes nothing) nor shows them as reparse points, but follows the host's symbolic
// links as it opens a file, as Windows follows its own; the tests lay out host links with the host's
// shell. A host link whose target is missing is invisible to wine, so that case is not shown here.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "replace_file.h"
#include "win32_text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view new_content = R"({"language": "fr-FR", "input_device_index": 2})";
constexpr std::string_view old_content = R"({"language": "de-DE", "input_device_index": 1})";

constexpr DWORD shown_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A command for the host's shell, run in the working directory; its output and status come back.
// wine starts host programs but gives no handle to wait on, so the command renames its output file
// once it is done, outside the working directory to keep that directory's listing clean.
std::string host_shell(const std::string& command) {
    DeleteFileW(L"..\\shell.done");
    std::wstring line =
        L"/bin/sh -c \"(" + wide_from_utf8(command) +
        L") >../shell.out 2>&1; echo status $? >>../shell.out; mv ../shell.out ../shell.done\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return "cannot start the host's shell: " + system_error_text(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Ten seconds at most, so that a shell that never ends fails the test instead of hanging it.
    for (int wait = 0; wait < 1000 && GetFileAttributesW(L"..\\shell.done") == INVALID_FILE_ATTRIBUTES;
         ++wait)
        Sleep(10);
    std::ifstream in("../shell.done", std::ios::binary);
    std::stringstream output;
    output << in.rdbuf();
    in.close();
    DeleteFileW(L"..\\shell.done");
    return output.str();
}

void write_file(const std::string& name, std::string_view bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    std::ofstream(name, std::ios::binary) << bytes;
    ASSERT_TRUE(SetFileAttributesW(wide_from_utf8(name).c_str(), attributes)) << name;
}

// A host symbolic link at `name` whose text is `target`.
void host_link(const std::string& target, const std::string& name) {
    const std::string output = host_shell("ln -s " + target + " " + name);
    ASSERT_NE(output.find("status 0"), std::string::npos) << output;
}

std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

DWORD attributes_of(const std::string& name) {
    return GetFileAttributesW(wide_from_utf8(name).c_str()) & shown_attributes;
}

// Every entry under the working directory as the host sees it: type, name and a link's text, and the
// listing's status. A link replaced by a file, or a temporary file left behind, shows here.
std::set<std::string> tree() {
    std::set<std::string> entries;
    std::istringstream lines(host_shell("find . -mindepth 1 -printf '%y %p %l\\n'"));
    for (std::string line; std::getline(lines, line);) entries.insert(line);
    return entries;
}

// A layout of files and host links; the save goes to `saved_as`. Saved, the new content must be in
// `lands_in` with `attributes` there, and the layout otherwise as it was. Refused, nothing changes.
struct SaveCase {
    const char* title;
    std::function<void()> lay_out;
    const char* saved_as;
    const char* lands_in;
    DWORD attributes;
    bool refused = false;
};

void PrintTo(const SaveCase& tested, std::ostream* out) {
    *out << tested.title;
}

class ReplaceFileUnderWine : public ::testing::TestWithParam<SaveCase> {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        root_ = fs::temp_directory_path() / ("dictation-replace-" + std::to_string(GetCurrentProcessId()) +
                                             "-" + std::to_string(GetTickCount64()));
        fs::create_directories(root_ / "work");
        fs::current_path(root_ / "work");
    }
    void TearDown() override {
        // The host removes the links itself: wine would see a link to a directory as the directory.
        host_shell("chmod -R u+w .. && rm -rf ../work");
        std::error_code ignored;
        fs::current_path(previous_, ignored);
        fs::remove_all(root_, ignored);
    }

private:
    fs::path previous_;
    fs::path root_;
};

TEST_P(ReplaceFileUnderWine, SavesIntoTheFileThatThePathNames) {
    const SaveCase& tested = GetParam();
    tested.lay_out();
    ASSERT_FALSE(HasFailure());
    const auto before = tree();
    ASSERT_TRUE(before.contains("status 0")) << ::testing::PrintToString(before);

    const bool exists =
        GetFileAttributesW(wide_from_utf8(tested.lands_in).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (exists && !tested.refused) {
        ASSERT_EQ(attributes_of(tested.lands_in), tested.attributes)
            << "the layout's attributes did not hold";
    }

    auto replaced = replace_file_contents(tested.saved_as, new_content);

    if (tested.refused) {
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error(), system_error_text(ERROR_ACCESS_DENIED));
        EXPECT_EQ(read_file(tested.lands_in), old_content);
        EXPECT_EQ(tree(), before);
        return;
    }
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(tested.lands_in), new_content);
    EXPECT_EQ(attributes_of(tested.lands_in), tested.attributes)
        << std::hex << attributes_of(tested.lands_in);
    auto after = before;
    after.insert(std::string("f ./") + tested.lands_in + " ");  // a new file comes into being
    EXPECT_EQ(tree(), after);
}

constexpr DWORD archive = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD hidden = FILE_ATTRIBUTE_HIDDEN;

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReplaceFileUnderWine,
    ::testing::Values(
        SaveCase{"PlainFile", [] { write_file("settings.json", old_content, archive); }, "settings.json",
                 "settings.json", archive},
        SaveCase{"NewFile", [] {}, "settings.json", "settings.json", archive},
        SaveCase{"HiddenFile", [] { write_file("settings.json", old_content, hidden | archive); },
                 "settings.json", "settings.json", hidden | archive},
        // wine keeps hidden, system and archive, but not "not content indexed".
        SaveCase{"SystemFile",
                 [] { write_file("settings.json", old_content, FILE_ATTRIBUTE_SYSTEM | archive); },
                 "settings.json", "settings.json", FILE_ATTRIBUTE_SYSTEM | archive},
        // The link's text counts from the link's own directory.
        SaveCase{"LinkToAnotherDirectory",
                 [] {
                     fs::create_directories("config");
                     fs::create_directories("data");
                     write_file("data/real.json", old_content, hidden | archive);
                     write_file("real.json", "decoy", archive);
                     host_link("../data/real.json", "config/settings.json");
                 },
                 "config/settings.json", "data/real.json", hidden | archive},
        SaveCase{"AbsoluteLink",
                 [] {
                     fs::create_directories("data");
                     write_file("data/real.json", old_content, archive);
                     host_link("$PWD/data/real.json", "settings.json");
                 },
                 "settings.json", "data/real.json", archive},
        SaveCase{"ChainOfLinks",
                 [] {
                     fs::create_directories("data");
                     write_file("data/real.json", old_content, hidden | archive);
                     host_link("data/real.json", "middle.json");
                     host_link("middle.json", "settings.json");
                 },
                 "settings.json", "data/real.json", hidden | archive},
        SaveCase{"ReadOnlyFile", [] { write_file("settings.json", old_content, FILE_ATTRIBUTE_READONLY); },
                 "settings.json", "settings.json", 0, true},
        SaveCase{"ReadOnlyFileBehindALink",
                 [] {
                     fs::create_directories("data");
                     write_file("data/real.json", old_content, FILE_ATTRIBUTE_READONLY);
                     host_link("data/real.json", "settings.json");
                 },
                 "settings.json", "data/real.json", 0, true}),
    [](const auto& tested) { return std::string(tested.param.title); });

}  // namespace
