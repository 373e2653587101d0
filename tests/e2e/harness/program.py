"""The built tray-dictation, started the way a user starts it: in a working directory of its own, with
the service's host and key in the environment, standard output and error kept in files."""

import os
import re
import shutil
import signal
import subprocess
import time

API_KEY = "e2e-key with blanks&more"


class Program:
    def __init__(self, executable, directory, service_host, home, settings=None, extra_env=None):
        self.executable = os.path.abspath(executable)
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        shutil.copy(os.path.join(os.path.dirname(self.executable), "icon.ico"), directory)
        if settings is not None:
            with open(os.path.join(directory, "settings.json"), "w") as f:
                f.write(settings)
        self.stdout_path = os.path.join(directory, "stdout.txt")
        self.stderr_path = os.path.join(directory, "stderr.txt")
        env = dict(os.environ)
        env.update({"REDEZA_API_HOST": service_host, "REDEZA_API_KEY": API_KEY, "HOME": home})
        env.update(extra_env or {})
        self.started = time.monotonic()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([self.executable], cwd=directory, env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)
        self.pid = self.process.pid

    @property
    def settings_path(self):
        return os.path.join(self.directory, "settings.json")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return self.stdout().splitlines()

    def wait_for_line(self, pattern, timeout, count=1):
        """The first `count` stdout lines that match the regular expression; TimeoutError otherwise."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.lines() if regex.search(line)]
            if len(found) >= count:
                return found
            if self.process.poll() is not None:
                raise RuntimeError(f"the program ended ({self.process.returncode}) while waiting for {pattern!r}:"
                                   f"\n{self.stdout()}\n{self.stderr()}")
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no {count} lines {pattern!r} within {timeout} s; stdout:\n{self.stdout()}")
            time.sleep(0.05)

    def alive(self):
        return self.process.poll() is None

    def wait(self, timeout):
        return self.process.wait(timeout=timeout)

    def kill(self):
        """Ends this process (by its PID) if it still runs: SIGTERM, then SIGKILL."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
