"""What every whole-program test starts from: a loopback service, a listener on the speaker, a focused
target window, an exact keyboard, and the program started in a working directory of its own."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from . import desktop, sound
from .program import Program
from .service import LoopbackService

# Set by the runner.
EXECUTABLE = os.environ.get("DICTATION_PROGRAM", "")
# HOME for the program: its ALSA configuration adds the second microphone as a capture device.
HOME = ""
SECOND_MICROPHONE = "second_microphone"

_ASOUNDRC = """pcm.second_microphone {
    type pulse
    device "mic2.monitor"
    hint { show on description "Second microphone" }
}
"""


def prepare_home(directory):
    global HOME
    HOME = os.path.join(directory, "home")
    os.makedirs(HOME, exist_ok=True)
    with open(os.path.join(HOME, ".asoundrc"), "w") as f:
        f.write(_ASOUNDRC)
    # The tests list devices through PortAudio themselves and must see the same ones.
    os.environ["HOME"] = HOME
    return HOME


def pactl(*args):
    result = subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=10)
    if result.returncode != 0:
        raise RuntimeError(f"pactl {' '.join(args)}: {result.stderr.strip()}")
    return result.stdout.strip()


class SecondMicrophone:
    """A second microphone feed ("mic2", captured through the ALSA device second_microphone), kept busy
    with silence like the first so that its monitor delivers at once. unplug() removes it."""

    def __init__(self):
        self.modules = []
        self.plug()

    def plug(self):
        self.modules = [
            pactl("load-module", "module-null-sink", "sink_name=mic2", "rate=44100", "channels=1"),
            pactl("load-module", "module-loopback", "source=silence", "sink=mic2", "latency_msec=20",
                  "source_dont_move=true", "sink_dont_move=true"),
        ]

        def delivers():
            out = subprocess.run(["timeout", "0.3", "parec", "-d", "mic2.monitor", "--raw", "--latency-msec=20"],
                                 capture_output=True, timeout=5).stdout
            return len(out) > 0

        desktop.wait_until(delivers, 15, "the second microphone did not deliver sound")

    def pull_out(self, pid):
        """The microphone goes away under a running recording of process `pid`. PulseAudio would move
        the recording to another source when the module goes (rescue-streams), so the recording's own
        stream is ended first, as when a device vanishes, then the module is unloaded. Returns when the
        stream had ended (time.monotonic())."""
        if "module-cli-protocol-unix" not in pactl("list", "short", "modules"):
            pactl("load-module", "module-cli-protocol-unix")  # for pacmd
        outputs = pactl("list", "source-outputs").split("Source Output #")[1:]
        mine = [block.split()[0] for block in outputs if f'application.process.id = "{pid}"' in block]
        if not mine:
            raise RuntimeError(f"process {pid} records from no source")
        for number in mine:
            subprocess.run(["pacmd", "kill-source-output", number], check=True, timeout=10,
                           stdout=subprocess.DEVNULL)
        gone = time.monotonic()
        self.unplug()
        return gone

    def unplug(self):
        for module in reversed(self.modules):
            pactl("unload-module", module)
        self.modules = []

    def close(self):
        if self.modules:
            self.unplug()


class ProgramTestCase(unittest.TestCase):
    # Each scenario is bounded: past this, the watchdog ends the program and the target, and every wait
    # of the test fails at once.
    time_limit = 60

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="dictation-e2e-")
        self.service = LoopbackService()
        self.addCleanup(self.service.close)
        self.speaker = sound.CueListener()
        self.addCleanup(self.speaker.close)
        self.target = desktop.TargetWindow(self.directory)
        self.addCleanup(self.target.close)
        self.keyboard = desktop.Keyboard()
        self.addCleanup(self.keyboard.close)
        self.programs = []
        self._watchdog = threading.Timer(self.time_limit, self._time_is_up)
        self._watchdog.daemon = True
        self._watchdog.start()
        self.addCleanup(self._watchdog.cancel)
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.phrases = {}

    def _time_is_up(self):
        sys.stderr.write(f"\n{self.id()}: over its {self.time_limit} s limit; ending the program\n")
        for program in self.programs:
            program.kill()
        self.target.close()

    def tearDown(self):
        for program in self.programs:
            program.kill()

    def describe_programs(self):
        """What the programs of this test wrote, for the report of a failure."""
        text = ""
        for program in self.programs:
            text += (f"--- program in {program.directory}: status {program.process.returncode}\n"
                     f"--- stdout ---\n{program.stdout()}--- stderr ---\n{program.stderr()}\n")
        return text

    # --- the program -----------------------------------------------------------------------------------
    def start_program(self, settings=None, wait_for_cue=True, extra_env=None, name="run"):
        launched = time.monotonic()
        program = Program(EXECUTABLE, os.path.join(self.directory, name), self.service.host, HOME, settings,
                          extra_env)
        self.programs.append(program)
        program.icon = desktop.Tray(program.pid).wait_for_icon()
        program.tray = desktop.Tray(program.pid)
        if wait_for_cue:
            cues = self.speaker.wait_for_cues(1, 15, since=launched)
            self.assertEqual(sound.cue_name(cues[0]), "start", cues)
            program.start_cue = cues[0]
            # Presses count once the start cue has ended; the monitor hears it a little late.
            time.sleep(0.3)
        self.target.focus()
        return program

    # --- a dictation ------------------------------------------------------------------------------------
    def phrase(self, text):
        if text not in self.phrases:
            path = os.path.join(self.directory, f"phrase-{len(self.phrases)}.wav")
            self.phrases[text] = sound.make_speech(path, text)
        return self.phrases[text]

    def press(self):
        at = time.monotonic()
        self.keyboard.press_hotkey()
        return at

    def dictate(self, phrase_wav=None, sink="micfeed", seconds=None, during=None):
        """Press, speak (or wait `seconds`), press again. Returns (first press, second press) times.
        `during` runs while recording, after the speech."""
        first = self.press()
        self.speaker.wait_for_cues(1, 10, since=first)
        if phrase_wav:
            sound.play_into_microphone(phrase_wav, sink=sink)
        if during:
            during()
        if seconds:
            remaining = first + seconds - time.monotonic()
            if remaining > 0:
                time.sleep(remaining)
        time.sleep(0.2)
        second = self.press()
        return first, second

    def assert_cues_for(self, first, second):
        """A start cue after the first press and a stop cue after the second, nothing else between."""
        heard = self.speaker.wait_for_cues(2, 10, since=first)
        self.assertEqual([sound.cue_name(c) for c in heard[:2]], ["start", "stop"], heard)
        self.assertLess(heard[0].at, second, "the start cue sounded after the second press")
        self.assertGreaterEqual(heard[1].at, second, "the stop cue sounded before the second press")

    def assert_holds_phrase(self, body, phrase_wav, recorded_seconds=None):
        """The FLAC body is 44100 Hz 16-bit mono and holds the spoken phrase."""
        samples, rate, channels, bits = sound.decode_flac(body, self.directory)
        self.assertEqual((rate, channels, bits), (44100, 1, 16))
        if recorded_seconds is not None:
            self.assertAlmostEqual(len(samples) / rate, recorded_seconds, delta=0.4)
        reference, _ = sound.read_wav(phrase_wav)
        correlation, _ = sound.best_alignment(samples, reference)
        self.assertGreater(correlation, 0.85, "the recording does not hold the phrase that was spoken")
        return samples

    def wait_typed(self, expected, timeout=15):
        """Waits until the target window holds `expected` (bytes); returns what it holds then."""
        try:
            desktop.wait_until(lambda: self.target.received() == expected, timeout, "typed text")
        except TimeoutError:
            pass
        return self.target.received()
