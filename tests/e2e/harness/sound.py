"""Sound for the tests: speech made with espeak-ng and played into the microphone feed, the speaker's
monitor recorded while a test runs and its cues picked out, and FLAC bodies decoded and compared with
the speech that was played."""

import array
import math
import os
import subprocess
import threading
import time
import wave
from collections import namedtuple

RATE = 44100
FRAME = 441  # 10 ms analysis frames


def read_wav(path):
    """(samples as array('h') of the first channel, rate)."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: not 16-bit")
        channels = w.getnchannels()
        samples = array.array("h", w.readframes(w.getnframes()))
        if channels > 1:
            samples = samples[::channels]
        return samples, w.getframerate()


def write_wav(path, samples, rate=RATE):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def make_speech(path, text, voice="en-us"):
    """A spoken phrase at 44100 Hz mono, as the microphone feed carries it."""
    raw = path + ".espeak.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True, timeout=30)
    subprocess.run(["sox", raw, "-r", str(RATE), "-c", "1", "-b", "16", path], check=True, timeout=30)
    os.unlink(raw)
    return path


def make_tone(path, seconds, frequency=300.0, level=0.3):
    """A steady tone: used as long, plain microphone input (benchmarks, faults)."""
    subprocess.run(
        ["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", path, "synth", str(seconds), "sine", str(frequency),
         "vol", str(level)],
        check=True,
        timeout=60,
    )
    return path


def play_into_microphone(path, sink="micfeed", wait=True):
    """Plays a WAV into the given null sink, whose monitor is the program's microphone."""
    process = subprocess.Popen(["paplay", "-d", sink, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if wait:
        if process.wait(timeout=120) != 0:
            raise RuntimeError(f"paplay {path} into {sink} failed")
    return process


def decode_flac(body, directory):
    """The FLAC body as (samples, rate, channels, bits), through the reference decoder."""
    source = os.path.join(directory, "body.flac")
    target = os.path.join(directory, "body.wav")
    with open(source, "wb") as f:
        f.write(body)
    subprocess.run(["flac", "-d", "-s", "-f", "-o", target, source], check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with wave.open(target, "rb") as w:
        channels, bits, rate = w.getnchannels(), w.getsampwidth() * 8, w.getframerate()
        samples = array.array("h", w.readframes(w.getnframes()))
    return samples, rate, channels, bits


def envelope(samples, frame=FRAME):
    """RMS of each 10 ms frame."""
    out = []
    for start in range(0, len(samples) - frame + 1, frame):
        chunk = samples[start:start + frame]
        out.append(math.sqrt(sum(s * s for s in chunk) / frame))
    return out


def best_alignment(recorded, reference):
    """(correlation, lag in frames) of the reference envelope inside the recorded one: the normalised
    cross-correlation of the two energy envelopes at the best lag. 1.0 is the same sound."""
    a, b = envelope(recorded), envelope(reference)
    if len(b) < 10 or len(a) < len(b):
        return 0.0, 0
    mean_b = sum(b) / len(b)
    db = [x - mean_b for x in b]
    norm_b = math.sqrt(sum(x * x for x in db))
    best = (0.0, 0)
    for lag in range(0, len(a) - len(b) + 1):
        window = a[lag:lag + len(b)]
        mean_a = sum(window) / len(window)
        da = [x - mean_a for x in window]
        norm_a = math.sqrt(sum(x * x for x in da))
        if norm_a == 0 or norm_b == 0:
            continue
        r = sum(x * y for x, y in zip(da, db)) / (norm_a * norm_b)
        if r > best[0]:
            best = (r, lag)
    return best


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def dominant_frequency(samples, rate=RATE):
    """From the zero crossings: enough to tell a 660 Hz cue from a 440 Hz one."""
    crossings = sum(1 for i in range(1, len(samples)) if (samples[i - 1] < 0) != (samples[i] < 0))
    return crossings / 2 / (len(samples) / rate) if samples else 0.0


# One sound heard on the speaker: when it began (time.monotonic() clock), how long it lasted, and the
# pitch of its first and second halves.
Cue = namedtuple("Cue", "at seconds first_hz second_hz")


class CueListener:
    """Records the speaker's monitor for as long as it runs; cues() then lists the sounds heard, each as
    a Cue. The stream is reduced to 10 ms frames (level and zero crossings) as it arrives, so a long
    test stays cheap."""

    def __init__(self, source="speaker.monitor"):
        self._process = subprocess.Popen(
            ["parec", "-d", source, "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=10"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        )
        self._lock = threading.Lock()
        self._levels = []  # RMS of each frame
        self._crossings = []  # zero crossings in each frame
        self._origin = None  # monotonic time of the first sample
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        pending = b""
        frame_bytes = FRAME * 2
        while True:
            chunk = self._process.stdout.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            pending += chunk
            usable = len(pending) // frame_bytes * frame_bytes
            samples = array.array("h")
            samples.frombytes(pending[:usable])
            pending = pending[usable:]
            levels, crossings = [], []
            for start in range(0, len(samples), FRAME):
                frame = samples[start:start + FRAME]
                levels.append(math.sqrt(sum(s * s for s in frame) / FRAME))
                crossings.append(sum(1 for i in range(1, FRAME) if (frame[i - 1] < 0) != (frame[i] < 0)))
            with self._lock:
                if self._origin is None:
                    self._origin = now - len(chunk) / 2 / RATE
                self._levels.extend(levels)
                self._crossings.extend(crossings)

    def cues(self, threshold=1500, gap=0.03):
        with self._lock:
            levels, crossings, origin = list(self._levels), list(self._crossings), self._origin
        if origin is None:
            return []
        sounds = []
        start = None
        quiet = 0
        gap_frames = max(1, int(gap * 100))
        # Only sounds that have ended count: one still playing is left for the next look.
        for i, level in enumerate(levels):
            if level >= threshold:
                if start is None:
                    start = i
                quiet = 0
            elif start is not None:
                quiet += 1
                if quiet > gap_frames:
                    end = i - quiet + 1
                    seconds = (end - start) * FRAME / RATE
                    middle = (start + end) // 2
                    first = sum(crossings[start:middle]) / 2 / max(1e-9, (middle - start) * FRAME / RATE)
                    second = sum(crossings[middle:end]) / 2 / max(1e-9, (end - middle) * FRAME / RATE)
                    sounds.append(Cue(origin + start * FRAME / RATE, seconds, first, second))
                    start = None
        return sounds

    def wait_for_cues(self, count, timeout, since=0.0):
        """The sounds heard after `since`, once there are at least `count` of them (and the last has
        ended); raises TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        while True:
            heard = [cue for cue in self.cues() if cue.at >= since]
            if len(heard) >= count:
                return heard
            if time.monotonic() >= deadline:
                raise TimeoutError(f"heard {len(heard)} of {count} cues after {since}: {heard}")
            time.sleep(0.05)

    def close(self):
        self._process.terminate()
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._thread.join(timeout=5)


def cue_name(cue):
    """"start" for a rising cue, "stop" for a falling one. A cue of one steady tone counts as "start"
    when it is high (above 490 Hz) and as "stop" otherwise."""
    if abs(cue.second_hz - cue.first_hz) > 0.15 * max(cue.first_hz, cue.second_hz):
        return "start" if cue.second_hz > cue.first_hz else "stop"
    return "start" if (cue.first_hz + cue.second_hz) / 2 > 490 else "stop"
