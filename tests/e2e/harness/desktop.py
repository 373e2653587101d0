"""The X side of the tests: exact key presses through XTest, a focused window that shows the bytes it
receives, and the tray icon with its menu and the settings dialog, driven with xdotool."""

import ctypes
import os
import subprocess
import time

_x11 = ctypes.CDLL("libX11.so.6")
_xtst = ctypes.CDLL("libXtst.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XStringToKeysym.restype = ctypes.c_ulong
_x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.restype = ctypes.c_int


class Keyboard:
    """Synthesizes exactly the key events asked for (xdotool adds or doubles modifiers)."""

    def __init__(self):
        self._display = _x11.XOpenDisplay(None)
        if not self._display:
            raise RuntimeError("cannot open the X display")

    def keycode(self, name):
        keysym = _x11.XStringToKeysym(name.encode())
        code = _x11.XKeysymToKeycode(self._display, keysym)
        if code == 0:
            raise LookupError(f"no keycode for {name}")
        return code

    def key(self, name, down):
        # XTestFakeKeyEvent returns nonzero on success; XSync makes the server deliver it now.
        if _xtst.XTestFakeKeyEvent(self._display, self.keycode(name), 1 if down else 0, 0) == 0:
            raise RuntimeError(f"XTest refused {name}")
        _x11.XSync(self._display, 0)

    def press_hotkey(self, pause=0.01):
        """Ctrl+Super+H: Control_L, Super_L and h down, then up in reverse order."""
        for name in ("Control_L", "Super_L", "h"):
            self.key(name, True)
            time.sleep(pause)
        for name in ("h", "Super_L", "Control_L"):
            self.key(name, False)
            time.sleep(pause)

    def held_keys(self):
        """Keycodes the server holds down now."""
        keys = (ctypes.c_char * 32)()
        _x11.XQueryKeymap(self._display, keys)
        held = []
        for byte_index, byte in enumerate(keys.raw):
            for bit in range(8):
                if byte & (1 << bit):
                    held.append(byte_index * 8 + bit)
        return held

    def close(self):
        if self._display:
            _x11.XCloseDisplay(self._display)
            self._display = None


def xdotool(*args, timeout=10, check=True):
    result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {result.stderr.strip()}")
    return result.stdout


def search(*args):
    result = subprocess.run(["xdotool", "search", *map(str, args)], capture_output=True, text=True, timeout=10)
    return [int(line) for line in result.stdout.split()]


def wait_until(condition, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} within {timeout} s")
        time.sleep(interval)


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        name, _, value = line.partition("=")
        values[name] = int(value) if value.lstrip("-").isdigit() else value
    return values


class TargetWindow:
    """An xterm in raw mode that writes every byte it receives to a file, and holds the focus."""

    def __init__(self, directory, name="dictation-target"):
        self.path = os.path.join(directory, "typed.bin")
        open(self.path, "wb").close()
        self.name = name
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.process = subprocess.Popen(
            ["xterm", "-u8", "-title", name, "-geometry", "60x10+300+100", "-e", "sh", "-c",
             f"stty raw -echo; exec cat > '{self.path}'"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.window = wait_until(lambda: search("--onlyvisible", "--pid", self.process.pid), 15,
                                 "the target window did not appear")[0]
        # cat starts after the terminal is up; focus once it reads.
        time.sleep(0.3)
        self.focus()

    def focus(self):
        xdotool("windowfocus", "--sync", self.window)

    def received(self):
        with open(self.path, "rb") as f:
            return f.read()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Tray:
    """The program's icon in the tray host, its menu and its settings dialog."""

    def __init__(self, pid):
        self.pid = pid

    def icon(self):
        windows = search("--onlyvisible", "--pid", self.pid)
        for window in windows:
            g = geometry(window)
            if 0 < g.get("WIDTH", 0) <= 64 and 0 < g.get("HEIGHT", 0) <= 64:
                return window
        return None

    def wait_for_icon(self, timeout=15):
        return wait_until(self.icon, timeout, "the tray icon did not appear", interval=0.02)

    def open_menu(self):
        icon = self.icon()
        if icon is None:
            raise RuntimeError("no tray icon to click")
        before = set(search("--onlyvisible", "--pid", self.pid))
        g = geometry(icon)
        xdotool("mousemove", g["X"] + g["WIDTH"] // 2, g["Y"] + g["HEIGHT"] // 2)
        xdotool("click", 3)
        return wait_until(lambda: [w for w in search("--onlyvisible", "--pid", self.pid) if w not in before],
                          5, "the tray menu did not open")[0]

    def choose(self, position):
        """Opens the menu and picks its item at `position` (0: "Settings", 1: "Exit")."""
        menu = self.open_menu()
        time.sleep(0.2)
        xdotool("key", *(["Down"] * (position + 1)), "Return")
        wait_until(lambda: menu not in search("--onlyvisible", "--pid", self.pid), 5,
                   "the tray menu did not close")

    def settings_dialog(self, timeout=10):
        return wait_until(lambda: search("--onlyvisible", "--pid", self.pid, "--name", "^Settings$"), timeout,
                          "the settings dialog did not open")[0]
