"""The "Settings" dialog, driven as a user drives it: open a combo box's list with its arrow, move to an
entry with the arrow keys, Return, then click "OK" or "Cancel".

With no window manager the dialog sits at its own origin with its fixed size (300x250): the language row
on top, the device row under it, the buttons under those. The positions below are taken from that
layout, relative to the dialog's window."""

import os
import re
import time

from . import audio_devices
from .desktop import geometry, search, wait_until, xdotool

_SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")

# Relative to the dialog's top left corner.
_LANGUAGE_ARROW = (-23, 20)  # x counted from the right edge
_DEVICE_ARROW = (-23, 65)
_OK = (100, 119)
_CANCEL = (195, 119)


def language_names():
    """The display names in the dialog's order, read from the program's own table."""
    with open(os.path.join(_SOURCE_ROOT, "src", "settings", "language_codes.h"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r'\{"[^"]+", "([^"]+)"\}', text)


def language_tag(name):
    with open(os.path.join(_SOURCE_ROOT, "src", "settings", "language_codes.h"), encoding="utf-8") as f:
        rows = re.findall(r'\{"([^"]+)", "([^"]+)"\}', f.read())
    return dict((n, t) for t, n in rows)[name]


def device_names():
    """The capture devices in the dialog's order (ascending index, inputs only)."""
    return [name for _, name, inputs in audio_devices.list_devices() if inputs > 0]


class SettingsDialog:
    def __init__(self, window, language="English (United States)", device=None):
        """`language` and `device` are what the dialog shows when it opens (its presets)."""
        self.window = window
        self.language = language
        self.device = device if device is not None else device_names()[0]
        self.pid = int(xdotool("getwindowpid", window).strip())

    def _at(self, offset):
        g = geometry(self.window)
        x = g["X"] + (g["WIDTH"] + offset[0] if offset[0] < 0 else offset[0])
        return x, g["Y"] + offset[1]

    def _click(self, offset):
        x, y = self._at(offset)
        xdotool("mousemove", "--sync", x, y)
        xdotool("click", 1)

    def _windows(self):
        return set(search("--onlyvisible", "--pid", self.pid))

    def _open_list(self, arrow):
        """Clicks a combo box's arrow and returns its list's window once it shows. A loaded machine can
        show the dialog before it takes clicks, so a click that opened nothing is given once more."""
        before = self._windows()
        for attempt in range(2):
            self._click(arrow)
            try:
                return wait_until(lambda: sorted(self._windows() - before), 5, "the list did not open")[0]
            except TimeoutError:
                if attempt == 1:
                    raise

    def _pick(self, arrow, entries, current, wanted):
        steps = entries.index(wanted) - entries.index(current)
        popup = self._open_list(arrow)
        time.sleep(0.3)  # the list opens on the current entry; keys before that would move from elsewhere
        if steps:
            xdotool("key", "--delay", "20", *(["Down" if steps > 0 else "Up"] * abs(steps)))
        xdotool("key", "Return")
        wait_until(lambda: popup not in self._windows(), 5, "the list did not close")

    def choose(self, language=None, device=None):
        if language is not None:
            self._pick(_LANGUAGE_ARROW, language_names(), self.language, language)
            self.language = language
        if device is not None:
            self._pick(_DEVICE_ARROW, device_names(), self.device, device)
            self.device = device
        return self

    def _press(self, button):
        self._click(button)
        wait_until(lambda: self.window not in self._windows(), 5, "the dialog did not close")

    def ok(self):
        self._press(_OK)

    def cancel(self):
        self._press(_CANCEL)
