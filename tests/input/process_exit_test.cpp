// A process with a registered hotkey ends as soon as main returns, even with a callback running.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_environment.h"

namespace {

using namespace std::chrono_literals;

// ended stays false when the helper was still running at the deadline, or when no pipe could be
// made; status is the exit code, or 128 plus the signal number when a signal ended the helper, so
// SIGKILL (9) gives 137.
struct Outcome {
    bool ended = false;
    int status = -1;
    std::string error_output;
};

// Runs the helper with `display` as DISPLAY (unset when null); waits at most 10 s for it.
Outcome run_helper(const char* argument, const char* display) {
    int error_pipe[2];
    // If the pipe cannot be made, the default Outcome comes back: ended false, status -1.
    if (pipe(error_pipe) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard error goes into the pipe, and the child closes the read end so that
        // only the parent holds it.
        dup2(error_pipe[1], 2);
        close(error_pipe[0]);
        display ? setenv("DISPLAY", display, 1) : unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(REGISTER_AND_EXIT, REGISTER_AND_EXIT, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its own write end, so the read loop below sees end of file once the
    // child's copy is closed too.
    close(error_pipe[1]);
    Outcome outcome;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            outcome.ended = true;
            // A normal exit of 1 gives status 1, and a death by SIGSEGV (11) gives 139.
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!outcome.ended) {
        // A helper still running at the deadline is killed and reaped, so its end of the pipe
        // closes and the read below cannot wait for ever.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buffer[512];
    ssize_t got;
    // Reads until end of file, which comes only when every write end of the pipe is closed.
    while ((got = read(error_pipe[0], buffer, sizeof buffer)) > 0)
        outcome.error_output.append(buffer, static_cast<std::size_t>(got));
    close(error_pipe[0]);
    return outcome;
}

TEST(ProcessExit, ReturningFromMainEndsTheProcessWithStatusZero) {
    REQUIRE_TEST_DESKTOP();
    for (const char* argument : {"idle", "busy"}) {
        auto started = std::chrono::steady_clock::now();
        Outcome outcome = run_helper(argument, std::getenv("DISPLAY"));
        EXPECT_TRUE(outcome.ended) << argument << ": still running after 10 s";
        EXPECT_EQ(outcome.status, 0) << argument << ": " << outcome.error_output;
        // Besides ending with status 0, each run must finish within 3 s, well inside the 10 s that
        // run_helper waits.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << argument;
    }
}

TEST(ProcessExit, WithoutAnX11SessionStartUpEndsWithTheCauseOnStandardError) {
    // A null display makes the child unset DISPLAY; WAYLAND_DISPLAY is unset in every run.
    Outcome outcome = run_helper("idle", nullptr);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.error_output, ::testing::HasSubstr("no X11 session: DISPLAY is not set"));
}

}  // namespace
