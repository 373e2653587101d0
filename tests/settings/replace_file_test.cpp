// Replacing the settings file where it really lives: through symbolic links, keeping the old file's
// mode (and, where the process may, its owner), and creating new files as a plain open would.
#include "replace_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "test_environment.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view new_content = R"({"language": "fr-FR", "input_device_index": 2})";
constexpr std::string_view old_content = R"({"language": "de-DE", "input_device_index": 1})";

void write_file(const fs::path& name, std::string_view bytes, mode_t mode = 0644) {
    std::ofstream(name, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(name.c_str(), mode), 0);
}

std::string read_file(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

mode_t mode_of(const fs::path& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// Every entry under the working directory, links as links: a temporary file left behind shows here.
std::set<std::string> tree() {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fs::current_path()))
        names.insert(entry.path().lexically_relative(fs::current_path()).string());
    return names;
}

// A layout of files and links in a fresh working directory; the save goes to `saved_as`, and the new
// content must land in `lands_in`, which must then have `mode`, every link of the layout untouched.
struct LinkCase {
    const char* title;
    std::function<void()> lay_out;
    const char* saved_as;
    const char* lands_in;
    mode_t mode;
};

void PrintTo(const LinkCase& tested, std::ostream* out) {
    *out << tested.title;
}

class ReplaceFileTest : public ::testing::TestWithParam<LinkCase> {
protected:
    TemporaryDirectory directory;
};

TEST_P(ReplaceFileTest, ReplacesTheFileThatThePathNames) {
    const LinkCase& tested = GetParam();
    tested.lay_out();
    std::map<std::string, fs::path> links;
    for (const auto& name : tree())
        if (fs::is_symlink(name)) links[name] = fs::read_symlink(name);
    const auto before = tree();

    auto replaced = replace_file_contents(tested.saved_as, new_content);

    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(tested.lands_in), new_content);
    EXPECT_FALSE(fs::is_symlink(tested.lands_in));
    EXPECT_EQ(mode_of(tested.lands_in), tested.mode) << std::oct << mode_of(tested.lands_in);
    for (const auto& [link, target] : links) {
        ASSERT_TRUE(fs::is_symlink(link)) << link << " is no longer a link";
        EXPECT_EQ(fs::read_symlink(link), target) << link;
    }
    auto after = before;
    after.insert(tested.lands_in);  // a dangling link's target comes into being
    EXPECT_EQ(tree(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReplaceFileTest,
    ::testing::Values(LinkCase{"PlainFile", [] { write_file("settings.json", old_content); }, "settings.json",
                               "settings.json", 0644},
                      LinkCase{"Mode0600", [] { write_file("settings.json", old_content, 0600); },
                               "settings.json", "settings.json", 0600},
                      LinkCase{"Mode0640", [] { write_file("settings.json", old_content, 0640); },
                               "settings.json", "settings.json", 0640},
                      LinkCase{"Link",
                               [] {
                                   write_file("real.json", old_content, 0600);
                                   fs::create_symlink("real.json", "settings.json");
                               },
                               "settings.json", "real.json", 0600},
                      LinkCase{"AbsoluteLink",
                               [] {
                                   write_file("real.json", old_content);
                                   fs::create_symlink(fs::absolute("real.json"), "settings.json");
                               },
                               "settings.json", "real.json", 0644},
                      LinkCase{"ChainOfLinks",
                               [] {
                                   fs::create_directory("store");
                                   write_file("store/real.json", old_content, 0640);
                                   fs::create_symlink("store/real.json", "middle.json");
                                   fs::create_symlink("middle.json", "settings.json");
                               },
                               "settings.json", "store/real.json", 0640},
                      // The link's text counts from the link's own directory, not from the working directory.
                      LinkCase{"RelativeLinkInAnotherDirectory",
                               [] {
                                   fs::create_directory("config");
                                   fs::create_directory("data");
                                   write_file("data/real.json", old_content, 0600);
                                   write_file("real.json", "decoy");
                                   fs::create_symlink("../data/real.json", "config/settings.json");
                               },
                               "config/settings.json", "data/real.json", 0600},
                      // A link to a file not made yet: the file is made where the link points.
                      LinkCase{"DanglingLink", [] { fs::create_symlink("real.json", "settings.json"); },
                               "settings.json", "real.json", 0644}),
    [](const auto& tested) { return std::string(tested.param.title); });

TEST_F(ReplaceFileTest, ALinkToAnotherDirectoryLeavesNoTemporaryFileAnywhere) {
    fs::create_directory("data");
    write_file("data/real.json", old_content);
    fs::create_symlink("data/real.json", "settings.json");
    ASSERT_TRUE(replace_file_contents("settings.json", new_content));
    EXPECT_EQ(tree(), (std::set<std::string>{"data", "data/real.json", "settings.json"}));
}

TEST_F(ReplaceFileTest, ALoopOfLinksIsAnErrorAndWritesNothing) {
    fs::create_symlink("b.json", "settings.json");
    fs::create_symlink("settings.json", "b.json");
    auto replaced = replace_file_contents("settings.json", new_content);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Too many levels of symbolic links");
    EXPECT_EQ(tree(), (std::set<std::string>{"b.json", "settings.json"}));
}

// A new file gets what a plain open gives it: 0644, less what the umask takes away.
class NewFileModeTest : public ::testing::TestWithParam<std::pair<mode_t, mode_t>> {
protected:
    TemporaryDirectory directory;
};

TEST_P(NewFileModeTest, FollowsTheUmask) {
    const auto [mask, expected] = GetParam();
    const mode_t previous = ::umask(mask);
    auto replaced = replace_file_contents("settings.json", new_content);
    ::umask(previous);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(mode_of("settings.json"), expected) << std::oct << mode_of("settings.json");
}

INSTANTIATE_TEST_SUITE_P(Masks, NewFileModeTest,
                         ::testing::Values(std::pair<mode_t, mode_t>{022, 0644},
                                           std::pair<mode_t, mode_t>{077, 0600},
                                           std::pair<mode_t, mode_t>{0, 0644}));

// Saved by the administrator, the user's file stays the user's.
TEST_F(ReplaceFileTest, KeepsTheOwnerWhenThatIsAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    write_file("settings.json", old_content, 0600);
    ASSERT_EQ(::chown("settings.json", 4321, 4322), 0);
    ASSERT_TRUE(replace_file_contents("settings.json", new_content));
    struct stat status {};
    ASSERT_EQ(::stat("settings.json", &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
