"""Faults around the program: the service failing in each way it can, the microphone pulled out while
recording, a settings file that cannot be written, a storm of presses, Exit while recording. After
each, nothing is lost that could be kept, and the program goes on working."""

import os
import subprocess
import time

from harness import desktop, sound
from harness.audio_devices import index_of
from harness.dialog import SettingsDialog
from harness.fixture import SECOND_MICROPHONE, ProgramTestCase, SecondMicrophone

HOTKEY_BYTE = b"\x08"


class ServiceFaultsTest(ProgramTestCase):
    time_limit = 120

    def check_works(self, program, words):
        """One ordinary dictation: its transcript is typed after the two hotkey bytes."""
        before = self.target.received()
        requests = self.service.request_count()
        self.service.reply_transcript(words)
        first, second = self.dictate(self.phrase("still working"))
        self.assert_cues_for(first, second)
        self.service.wait_for_requests(requests + 1, 15)
        expected = before + HOTKEY_BYTE * 2 + words.encode()
        self.assertEqual(self.wait_typed(expected), expected)

    def test_each_service_fault_is_reported_and_the_next_dictation_works(self):
        # (name, how the service misbehaves, the line the program must print)
        faults = [
            ("refused", self.service.refuse,
             r"^Error during transcription: recognition connection failed: .*(Couldn't connect|refused)"),
            ("500", lambda: self.service.reply_error(500, "Engine Overheated"),
             r"^Error during transcription: recognition request failed: Engine Overheated$"),
            ("cut", self.service.reply_cut,
             r"^Error during transcription: .*transfer closed with \d+ bytes remaining"),
        ]
        program = self.start_program()
        phrase = self.phrase("testing one two three")
        for number, (name, misbehave, line) in enumerate(faults):
            with self.subTest(fault=name):
                requests = self.service.request_count()
                typed = self.target.received()
                misbehave()
                first, second = self.dictate(phrase)
                program.wait_for_line(line, 20)
                self.assertEqual(len(program.wait_for_line(r"^Error during transcription: ", 1,
                                                           count=number + 1)), number + 1)
                if name == "refused":
                    self.assertEqual(self.service.request_count(), requests)
                    self.service.resume()
                else:
                    # Nothing lost on the way: the service got the whole recording.
                    request = self.service.wait_for_requests(requests + 1, 5)[-1]
                    self.assert_holds_phrase(request.body, phrase, recorded_seconds=second - first)
                time.sleep(0.3)
                self.assertEqual(self.target.received(), typed + HOTKEY_BYTE * 2, "something was typed")
                self.check_works(program, f"after {name}")
        self.assertNotIn("Transcription:  never arrives whole", program.lines())

    def test_a_silent_service_is_given_up_and_later_dictations_go_on(self):
        program = self.start_program()
        self.service.reply_silent()
        started = time.monotonic()
        first, second = self.dictate(self.phrase("hello silence"))
        [silent] = self.service.wait_for_requests(1, 15)
        self.assertTrue(silent.complete)

        # While the first exchange hangs, the next dictation still reaches the service.
        self.service.reply_transcript("second one")
        self.dictate(self.phrase("another phrase"))
        self.service.wait_for_requests(2, 15)

        # The bounded wait ends the silent exchange (30 s without a byte moving, plus libcurl's grace).
        [line] = program.wait_for_line(r"^Error during transcription: ", 60)
        waited = time.monotonic() - second
        self.assertRegex(line, r"Operation too slow|[Tt]imeout|timed out")
        self.assertLess(waited, 60)
        expected = HOTKEY_BYTE * 4 + b"second one"
        self.assertEqual(self.wait_typed(expected), expected)
        self.assertIn("Transcription:  second one", program.lines())
        print(f"\n    silent service given up after {waited:.1f} s (from the second press); "
              f"test ran {time.monotonic() - started:.1f} s")


class MicrophoneRemovedTest(ProgramTestCase):
    def test_microphone_pulled_out_while_recording(self):
        microphone = SecondMicrophone()
        self.addCleanup(microphone.close)
        index = index_of(SECOND_MICROPHONE)
        program = self.start_program(settings=f'{{"language": "en-US", "input_device_index": {index}}}')

        tone = sound.make_tone(os.path.join(self.directory, "tone.wav"), 4.0)
        first = self.press()
        self.speaker.wait_for_cues(1, 10, since=first)
        playing = sound.play_into_microphone(tone, sink="mic2", wait=False)
        time.sleep(1.5)
        pulled = microphone.pull_out(program.pid)
        playing.wait(timeout=10)
        program.wait_for_line(r"^Error during recording: .+", 10)

        # The next press stops at once and has what was captured transcribed.
        self.service.reply_transcript("what was captured")
        second = self.press()
        self.speaker.wait_for_cues(2, 10, since=first)
        [request] = self.service.wait_for_requests(1, 15)
        samples, rate, _, _ = sound.decode_flac(request.body, self.directory)
        captured = len(samples) / rate
        self.assertGreater(captured, 0.8, "the audio captured before the microphone went is missing")
        self.assertLess(captured, pulled - first + 0.5, "audio after the microphone went")
        self.assertLess(captured, second - first - 0.5)
        self.assertGreater(sound.rms(samples[: int(rate * 0.8)]), 1000, "the captured tone is not there")
        expected = HOTKEY_BYTE * 2 + b"what was captured"
        self.assertEqual(self.wait_typed(expected), expected)

        # Plugged in again, the same device records as before.
        microphone.plug()
        self.service.reply_transcript(" and again")
        phrase = self.phrase("back again")
        first, second = self.dictate(phrase, sink="mic2")
        [_, request] = self.service.wait_for_requests(2, 15)
        self.assert_holds_phrase(request.body, phrase, recorded_seconds=second - first)
        expected += HOTKEY_BYTE * 2 + b" and again"
        self.assertEqual(self.wait_typed(expected), expected)


class SettingsNotWritableTest(ProgramTestCase):
    def test_choices_hold_for_the_run_and_the_file_stays_whole(self):
        original = b'{"language": "fr-FR", "input_device_index": 0}'
        program = self.start_program(settings=original.decode())
        # Root ignores permission bits: the immutable attribute makes the file truly unwritable.
        subprocess.run(["chattr", "+i", program.settings_path], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", program.settings_path])

        program.tray.choose(0)
        dialog = program.tray.settings_dialog()
        SettingsDialog(dialog, language="French (France)").choose(language="German (Germany)").ok()
        desktop.wait_until(lambda: not desktop.search("--onlyvisible", "--name", "^Settings$"), 5,
                           "the dialog did not close")
        time.sleep(0.5)
        with open(program.settings_path, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual([n for n in os.listdir(program.directory) if n.startswith(".settings")], [],
                         "a temporary file was left behind")

        self.target.focus()
        self.service.reply_transcript("Hallo")
        self.dictate(self.phrase("guten morgen"))
        [request] = self.service.wait_for_requests(1, 15)
        self.assertEqual(dict(request.query)["lang"], "de-DE")
        self.assertEqual(self.wait_typed(HOTKEY_BYTE * 2 + b"Hallo"), HOTKEY_BYTE * 2 + b"Hallo")

        # The menu still works after the failed save.
        program.tray.choose(0)
        dialog = program.tray.settings_dialog()
        SettingsDialog(dialog, language="German (Germany)").cancel()
        program.tray.choose(1)
        self.assertEqual(program.wait(10), 0)


class PressStormTest(ProgramTestCase):
    time_limit = 120

    def test_fifty_quick_presses(self):
        program = self.start_program()
        stops = 25
        for number in range(stops):
            self.service.reply_transcript(f"<{number}>")
        # The answers wait until the storm is over, so that no typing runs under the presses (see
        # test_presses_while_typing_all_count for that).
        self.service.hold()
        began = time.monotonic()
        for _ in range(2 * stops):
            self.keyboard.press_hotkey(pause=0.005)
            time.sleep(0.02)
        self.assertEqual(self.keyboard.held_keys(), [], "a key is held after the presses")

        # Every press toggled: each stopped recording reaches the service.
        self.service.wait_for_requests(stops, 60)
        self.service.release()
        expected_text = "".join(f"<{n}>" for n in range(stops))

        def settled():
            typed = self.target.received().replace(HOTKEY_BYTE, b"").decode("utf-8", "replace")
            done = [line for line in program.lines()
                    if line.startswith(("Transcription:  ", "Error during transcription: "))]
            return len(done) >= stops and len(typed) >= len(expected_text)

        desktop.wait_until(settled, 60, "not every recording was typed or reported")
        received = self.target.received()
        self.assertEqual(received.count(HOTKEY_BYTE), 2 * stops)
        # Typed whole, in the order the recordings were stopped.
        self.assertEqual(received.replace(HOTKEY_BYTE, b"").decode(), expected_text)
        self.assertEqual(self.service.request_count(), stops)
        self.assertEqual(len([line for line in program.lines() if line.startswith("Transcription:  ")]), stops)
        self.assertFalse(any(line.startswith("Error") for line in program.lines()), program.stdout())
        # Cues one after another run together on the speaker; their total length tells that each sounded.
        cue_seconds = sum(cue.seconds for cue in self.speaker.cues() if cue.at >= began)
        self.assertGreater(cue_seconds, 2 * stops * 0.1, "fewer cues than presses")

        # No deadlock, nothing stuck: an ordinary dictation right after works.
        before = self.target.received()
        self.service.reply_transcript("calm again")
        self.dictate(self.phrase("calm again"))
        expected = before + HOTKEY_BYTE * 2 + b"calm again"
        self.assertEqual(self.wait_typed(expected), expected)
        self.assertEqual(self.keyboard.held_keys(), [])
        self.assertTrue(program.alive())

    def test_presses_while_typing_all_count(self):
        """Dictations one after another at a person's pace, while the earlier transcripts are still being
        typed: every press must toggle, and every transcript arrive whole, in order."""
        program = self.start_program()
        stops = 15
        # No "h" in them: see below.
        transcripts = ["abcdefgijklmnopqrstuvwxyz"[n] * 10 for n in range(stops)]
        for text in transcripts:
            self.service.reply_transcript(text)
        for _ in range(2 * stops):
            self.keyboard.press_hotkey(pause=0.03)
            time.sleep(0.15)

        def window_text():
            """What the window got, with the presses taken out. Typing lets go of the user's Ctrl and
            Super for each character, so a press in that moment reaches the window as a plain "h" rather
            than Ctrl+H (it still toggles); and a character typed the moment the user presses Ctrl arrives
            as Ctrl+letter. Both are the keyboard shared by the user and the typing, not lost text."""
            received = self.target.received()
            presses = received.count(HOTKEY_BYTE) + received.count(b"h")
            typed = received.replace(HOTKEY_BYTE, b"").replace(b"h", b"")
            text = bytes(b + 0x60 if 0 < b <= 26 else b for b in typed)
            return presses, text.decode("utf-8", "replace"), received

        def settled():
            done = len([line for line in program.lines() if line.startswith("Transcription:  ")])
            typed = len(window_text()[1])
            return self.service.request_count() == stops and done == stops and typed >= 10 * stops

        try:
            desktop.wait_until(settled, 60, "the transcripts were not typed")
        except TimeoutError:
            pass  # the assertions below tell what went wrong
        presses, text, received = window_text()
        self.assertEqual(self.service.request_count(), stops,
                         f"presses made while a transcript was typed did not toggle; the window got {received!r}")
        self.assertEqual(presses, 2 * stops, f"a press did not reach the window: {received!r}")
        self.assertEqual(text, "".join(transcripts), f"the window got {received!r}")
        self.assertEqual(self.keyboard.held_keys(), [])
        self.assertTrue(program.alive())


class ExitWhileRecordingTest(ProgramTestCase):
    def test_exit_in_the_middle_of_a_recording(self):
        program = self.start_program()
        first = self.press()
        self.speaker.wait_for_cues(1, 10, since=first)
        sound.play_into_microphone(self.phrase("this will never be sent"), wait=False)
        time.sleep(0.5)
        program.tray.choose(1)
        self.assertEqual(program.wait(10), 0)
        self.assertEqual(desktop.search("--onlyvisible", "--pid", program.pid), [])
        self.assertEqual(self.service.request_count(), 0)
        self.assertEqual(self.keyboard.held_keys(), [])
        self.assertNotIn("Error", program.stdout())
