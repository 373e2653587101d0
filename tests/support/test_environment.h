#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Tests that need the stand-in desktop (Xvfb, a tray host, PulseAudio) call this first. Outside
// tests/desktop-env.sh they are skipped, except in CI, where a skip would hide a missing service.
#define REQUIRE_TEST_DESKTOP()                                                             \
    do {                                                                                   \
        if (std::getenv("DICTATION_TEST_DESKTOP") == nullptr) {                            \
            if (std::getenv("CI") != nullptr) FAIL() << "run inside tests/desktop-env.sh"; \
            GTEST_SKIP() << "needs tests/desktop-env.sh (Xvfb, tray host, PulseAudio)";    \
        }                                                                                  \
    } while (0)

// A fresh directory for one test, removed afterwards; the test runs with it as working directory.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dictation-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};
