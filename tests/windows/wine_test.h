#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "wine_desktop.h"

// The Windows tests run under wine inside tests/desktop-env.sh (Xvfb for wine's windows and input,
// PulseAudio for its sound), started by scripts/windows/test.sh.

// Outside the stand-in desktop the test is skipped, except in CI, where a skip would hide a missing service.
#define REQUIRE_WINE_DESKTOP()                                                             \
    do {                                                                                   \
        if (std::getenv("DICTATION_TEST_DESKTOP") == nullptr) {                            \
            if (std::getenv("CI") != nullptr) FAIL() << "run inside tests/desktop-env.sh"; \
            GTEST_SKIP() << "needs tests/desktop-env.sh (Xvfb, PulseAudio) and wine";      \
        }                                                                                  \
    } while (0)
