// The program's start when a facility cannot be set up: the built program (with the HTTP library's
// set-up made to fail at link time) ends with status 1 and the failure's description on standard
// error, before any window or icon exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_environment.h"

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string standard_error;
};

Outcome run_program(const std::string& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    Outcome outcome;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in("stderr.txt");
    outcome.standard_error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
}

TEST(FailedStartTest, HttpLibraryThatCannotBeSetUpEndsTheStartWithItsDescription) {
    REQUIRE_TEST_DESKTOP();
    TemporaryDirectory directory;
    const Outcome outcome = run_program(PROGRAM_WITHOUT_HTTP);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standard_error,
              "tray-dictation: cannot start: could not initialise the HTTP library: Failed initialization\n");
    EXPECT_FALSE(std::filesystem::exists("settings.json"));
}

}  // namespace
