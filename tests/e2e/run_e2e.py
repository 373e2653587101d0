#!/usr/bin/env python3
"""Runs the whole-program tests against a built tray-dictation, inside tests/desktop-env.sh:

    tests/desktop-env.sh python3 tests/e2e/run_e2e.py --program build/tray-dictation [-k PATTERN]

Each test starts the program as a user would (its own working directory, the loopback service's host
and key in the environment), presses Ctrl+Super+H through XTest, speaks into the microphone feed, uses
the tray menu and the settings dialog, and checks what the service, the speaker, the focused window,
standard output and settings.json received. Exit status 0 only when every test passed."""

import argparse
import faulthandler
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import fixture  # noqa: E402


class ReportingResult(unittest.TextTestResult):
    """Adds the program's own output to each failure."""

    def _with_programs(self, test, err):
        describe = getattr(test, "describe_programs", None)
        if describe:
            self.stream.write("\n" + describe() + "\n")
            self.stream.flush()

    def addFailure(self, test, err):
        self._with_programs(test, err)
        super().addFailure(test, err)

    def addError(self, test, err):
        self._with_programs(test, err)
        super().addError(test, err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the built tray-dictation")
    parser.add_argument("-k", action="append", default=[], help="run only tests whose name holds this")
    args = parser.parse_args()

    if not os.environ.get("DICTATION_TEST_DESKTOP"):
        print("run_e2e.py: run me inside tests/desktop-env.sh", file=sys.stderr)
        return 2
    if not os.access(args.program, os.X_OK):
        print(f"run_e2e.py: {args.program} is not an executable", file=sys.stderr)
        return 2
    fixture.EXECUTABLE = os.path.abspath(args.program)
    scratch = tempfile.mkdtemp(prefix="dictation-e2e-home-")
    fixture.prepare_home(scratch)

    # A hang anywhere ends the run with every thread's stack rather than blocking CI.
    faulthandler.dump_traceback_later(1200, exit=True)

    loader = unittest.TestLoader()
    if args.k:
        loader.testNamePatterns = [f"*{pattern}*" for pattern in args.k]
    suite = loader.discover(os.path.dirname(os.path.abspath(__file__)), pattern="test_*.py")
    runner = unittest.TextTestRunner(verbosity=2, resultclass=ReportingResult)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed" + (f", {len(result.skipped)} skipped" if result.skipped else ""))
    if result.testsRun == 0:
        print("run_e2e.py: no test ran", file=sys.stderr)
        return 1
    # A skipped whole-program test would hide a missing piece of the desktop.
    return 0 if failed == 0 and not result.skipped else 1


if __name__ == "__main__":
    sys.exit(main())
