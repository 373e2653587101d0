#!/usr/bin/env python3
"""Figures of the whole program, measured on one run inside tests/desktop-env.sh (see
bench/whole-program.sh): the time from the second press to the request reaching the service for 5 s and
60 s recordings, CPU used while idle, peak memory for 1-minute and 10-minute recordings, and the time
from start to the icon in the tray. Each figure is the median of several runs, with the spread."""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import desktop, fixture, sound  # noqa: E402
from harness.program import Program  # noqa: E402
from harness.service import LoopbackService  # noqa: E402

def cpu_seconds(pid):
    """CPU time of every live thread, in nanosecond resolution (schedstat); /proc/PID/stat counts only
    whole clock ticks (10 ms), too coarse for an idle program."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for task in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total / 1e9


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM")


def summary(values, unit, digits=0):
    fmt = f"{{:.{digits}f}}"
    median = statistics.median(values)
    return (f"{fmt.format(median)} {unit} (min {fmt.format(min(values))}, max {fmt.format(max(values))}, "
            f"{len(values)} runs)")


class Bench:
    def __init__(self, executable, directory):
        self.executable = executable
        self.directory = directory
        fixture.prepare_home(directory)
        self.service = LoopbackService()
        self.target = desktop.TargetWindow(directory)
        self.keyboard = desktop.Keyboard()
        self.speaker = sound.CueListener()
        self.runs = 0
        phrase = sound.make_speech(os.path.join(directory, "phrase.wav"),
                                   "this is a long dictation that goes on and on for the benchmark")
        self.speech = {}
        for seconds in (5, 60, 600):
            path = os.path.join(directory, f"speech-{seconds}.wav")
            subprocess.run(["sox", phrase, path, "repeat", "-", "trim", "0", str(seconds + 5)], check=True,
                           timeout=120)
            self.speech[seconds] = path

    def start(self, wait_for_cue=True):
        self.runs += 1
        launched = time.monotonic()
        program = Program(self.executable, os.path.join(self.directory, f"run-{self.runs}"), self.service.host,
                          fixture.HOME)
        desktop.Tray(program.pid).wait_for_icon()
        program.icon_seconds = time.monotonic() - launched
        if wait_for_cue:
            self.speaker.wait_for_cues(1, 15, since=launched)
            time.sleep(0.3)
        self.target.focus()
        return program

    def stop(self, programs):
        for program in programs:
            program.kill()

    def dictate(self, programs, seconds):
        """One dictation of `seconds` of speech heard by every program at once (the hotkey is global).
        Returns (second press time, first request)."""
        before = self.service.request_count()
        done_pattern = r"^(Transcription:  |Error during transcription: )"
        done_before = [len([line for line in p.lines() if line.startswith(("Transcription:  ", "Error during"))])
                       for p in programs]
        first = time.monotonic()
        self.keyboard.press_hotkey()
        player = sound.play_into_microphone(self.speech[seconds], wait=False)
        remaining = first + seconds - time.monotonic()
        if remaining > 0:
            time.sleep(remaining)
        second = time.monotonic()
        self.keyboard.press_hotkey()
        requests = self.service.wait_for_requests(before + len(programs), 120)
        for program, done in zip(programs, done_before):
            program.wait_for_line(done_pattern, 120, count=done + 1)
        player.terminate()
        player.wait(timeout=10)
        return second, requests[before:]

    # --- the figures ----------------------------------------------------------------------------------
    def icon_time(self, runs):
        values = []
        for _ in range(runs):
            program = self.start(wait_for_cue=False)
            values.append(program.icon_seconds * 1000)
            self.stop([program])
            time.sleep(0.5)
        return values

    def stop_to_request(self, seconds, runs):
        """(ms from the second press to the request's first byte, ms to its last byte, peak MiB)."""
        first_byte, whole, peaks = [], [], []
        program = self.start()
        for _ in range(runs):
            self.service.set_default_transcript("")
            second, [request] = self.dictate([program], seconds)
            first_byte.append((request.started - second) * 1000)
            whole.append((request.completed - second) * 1000)
            time.sleep(0.5)
        peaks.append(peak_rss_mib(program.pid))
        self.stop([program])
        return first_byte, whole, peaks

    def peak_memory_parallel(self, seconds, instances):
        """Peak RSS of `instances` programs that record the same `seconds` long dictation side by side."""
        programs = [self.start(wait_for_cue=False) for _ in range(instances)]
        time.sleep(3)  # every start cue over
        self.target.focus()
        self.service.set_default_transcript("")
        self.dictate(programs, seconds)
        peaks = [peak_rss_mib(program.pid) for program in programs]
        self.stop(programs)
        return peaks

    def idle_cpu(self, seconds, instances):
        programs = [self.start(wait_for_cue=False) for _ in range(instances)]
        time.sleep(3)
        before = [cpu_seconds(p.pid) for p in programs]
        time.sleep(seconds)
        used = [cpu_seconds(p.pid) - b for p, b in zip(programs, before)]
        self.stop(programs)
        return [u * 1e6 for u in used]

    def close(self):
        self.speaker.close()
        self.keyboard.close()
        self.target.close()
        self.service.close()


def write_readme(readme, text):
    begin, end = "<!-- whole-program figures: begin -->", "<!-- whole-program figures: end -->"
    with open(readme, encoding="utf-8") as f:
        content = f.read()
    block = f"{begin}\n{text}{end}"
    if begin in content and end in content:
        content = content[: content.index(begin)] + block + content[content.index(end) + len(end):]
    else:
        content = content.rstrip("\n") + "\n\n" + block + "\n"
    with open(readme, "w", encoding="utf-8") as f:
        f.write(content)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--readme", help="write the figures into this README")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter runs (no 10-minute recording)")
    args = parser.parse_args()
    if not os.environ.get("DICTATION_TEST_DESKTOP"):
        print("whole_program.py: run me inside tests/desktop-env.sh", file=sys.stderr)
        return 2

    directory = tempfile.mkdtemp(prefix="dictation-bench-")
    bench = Bench(os.path.abspath(args.program), directory)
    quick = args.quick
    try:
        icon = bench.icon_time(3 if quick else 7)
        print("icon:", summary(icon, "ms"), flush=True)
        short_first, short_whole, _ = bench.stop_to_request(5, 3 if quick else 7)
        print("5 s:", summary(short_first, "ms"), flush=True)
        long_first, long_whole, one_minute_peaks = bench.stop_to_request(60, 1 if quick else 3)
        print("60 s:", summary(long_first, "ms"), flush=True)
        one_minute_peaks += bench.peak_memory_parallel(60, 2 if quick else 3)
        print("1 min peak:", summary(one_minute_peaks, "MiB", 1), flush=True)
        idle = bench.idle_cpu(10 if quick else 60, 3)
        print("idle:", summary(idle, "µs CPU"), flush=True)
        ten_minute_peaks = [] if quick else bench.peak_memory_parallel(600, 3)
        if ten_minute_peaks:
            print("10 min peak:", summary(ten_minute_peaks, "MiB", 1), flush=True)
    finally:
        bench.close()

    cpu = platform.processor() or platform.machine()
    with open("/proc/cpuinfo") as f:
        models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
    machine = f"{models[0] if models else cpu}, {os.cpu_count()} cores"
    idle_seconds = 10 if quick else 60
    text = (
        "### Figures: the whole program\n\n"
        f"Measured by `bench/whole-program.sh` on one run ({time.strftime('%Y-%m-%d')}, {machine}; Xvfb, trayer\n"
        "and PulseAudio null devices from `tests/desktop-env.sh`, the loopback service on 127.0.0.1).\n"
        "Median, with the smallest and largest value and the number of runs.\n\n"
        "| figure | value |\n|---|---|\n"
        f"| second press to the request's first byte at the service, 5 s recording | {summary(short_first, 'ms')} |\n"
        f"| ... to its last byte, 5 s recording | {summary(short_whole, 'ms')} |\n"
        f"| second press to the request's first byte, 60 s recording | {summary(long_first, 'ms')} |\n"
        f"| ... to its last byte, 60 s recording | {summary(long_whole, 'ms')} |\n"
        f"| CPU used while idle for {idle_seconds} s | {summary(idle, 'µs')} |\n"
        f"| peak memory (VmHWM), 1-minute recording | {summary(one_minute_peaks, 'MiB', 1)} |\n"
        + (f"| peak memory (VmHWM), 10-minute recording | {summary(ten_minute_peaks, 'MiB', 1)} |\n"
           if ten_minute_peaks else "")
        + f"| start to the icon in the tray (start cue not counted) | {summary(icon, 'ms')} |\n\n"
        "The time after the second press holds the stop cue (130 ms, played before the transcription\n"
        "starts), the FLAC encoding and the connection. Several programs recorded the long dictations side by\n"
        "side (the hotkey is global), each measured on its own.\n"
    )
    print(text)
    if args.readme:
        write_readme(args.readme, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
