"""Dictation as a user meets it: start, one dictation, the settings road, Exit."""

import json
import os
import time

from harness import desktop, sound
from harness.fixture import SECOND_MICROPHONE, ProgramTestCase, SecondMicrophone
from harness.audio_devices import index_of
from harness.dialog import SettingsDialog
from harness.program import API_KEY

HOTKEY_BYTE = b"\x08"  # the focused terminal also receives the hotkey: Ctrl+H


class DictationTest(ProgramTestCase):
    def test_start_dictate_and_type(self):
        launched = time.monotonic()
        program = self.start_program()
        self.assertLess(program.start_cue.at - launched, 10)
        self.assertEqual(len(self.speaker.cues()), 1, "one start cue at start-up, nothing else")
        self.assertFalse(os.path.exists(program.settings_path), "no settings file is written at start")

        transcript = "Grüße, ça va? 42 ✓ 𝄞"
        self.service.reply_transcript(transcript)
        phrase = self.phrase("the quick brown fox jumps over the lazy dog")
        first, second = self.dictate(phrase)

        self.assert_cues_for(first, second)
        [request] = self.service.wait_for_requests(1, 15)
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.path, "/redeza-api/v2/recognize")
        self.assertEqual(request.query,
                         [("client", "chromium"), ("lang", "en-US"), ("key", API_KEY), ("pFilter", "0")])
        self.assertEqual(request.header("Content-Type"), "audio/x-flac; rate=44100")
        self.assertTrue(request.complete)
        self.assertGreater(request.started, second, "the request left before the second press")
        self.assert_holds_phrase(request.body, phrase, recorded_seconds=second - first)

        expected = HOTKEY_BYTE * 2 + transcript.encode("utf-8")
        arrivals = []  # (time, bytes so far) while the text comes in
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            received = self.target.received()
            if not arrivals or arrivals[-1][1] != len(received):
                arrivals.append((time.monotonic(), len(received)))
            if received == expected or len(received) > len(expected):
                break
            time.sleep(0.005)
        self.assertEqual(self.target.received(), expected)
        # One character at a time, with a pause after each: 19 characters take at least 18 pauses.
        characters = len(transcript)
        typing = [t for t, size in arrivals if size > 2]
        self.assertGreaterEqual(typing[-1] - typing[0], (characters - 1) * 0.045,
                                "the transcript arrived faster than one character every 0.05 s")
        self.assertGreaterEqual(len(typing), characters // 2, "the transcript arrived in a few lumps")
        program.wait_for_line(r"^Transcription:  ", 5)
        self.assertIn("Transcription:  " + transcript, program.lines())
        self.assertEqual(self.service.request_count(), 1)
        self.assertEqual(self.keyboard.held_keys(), [])

    def test_settings_take_effect_at_once_and_exit(self):
        microphone = SecondMicrophone()
        self.addCleanup(microphone.close)
        second_index = index_of(SECOND_MICROPHONE)
        program = self.start_program()

        program.tray.choose(0)
        dialog = program.tray.settings_dialog()
        SettingsDialog(dialog).choose(language="German (Germany)", device=SECOND_MICROPHONE).ok()
        desktop.wait_until(lambda: os.path.exists(program.settings_path), 5, "settings.json was not written")
        with open(program.settings_path, "rb") as f:
            saved = f.read()
        self.assertEqual(saved, f'{{"language": "de-DE", "input_device_index": {second_index}}}'.encode())
        self.assertEqual(json.loads(saved), {"language": "de-DE", "input_device_index": second_index})
        self.target.focus()

        # The next dictation asks for German and listens to the second microphone only.
        self.service.reply_transcript("Guten Tag")
        spoken = self.phrase("seven silver swans swimming south")
        other = self.phrase("nothing to see here at all, really nothing")
        first = self.press()
        self.speaker.wait_for_cues(1, 10, since=first)
        elsewhere = sound.play_into_microphone(other, sink="micfeed", wait=False)
        sound.play_into_microphone(spoken, sink="mic2")
        elsewhere.wait(timeout=30)
        time.sleep(0.2)
        second = self.press()
        self.assert_cues_for(first, second)
        [request] = self.service.wait_for_requests(1, 15)
        self.assertEqual(dict(request.query)["lang"], "de-DE")
        self.assert_holds_phrase(request.body, spoken, recorded_seconds=second - first)
        self.assertEqual(self.wait_typed(HOTKEY_BYTE * 2 + "Guten Tag".encode()),
                         HOTKEY_BYTE * 2 + "Guten Tag".encode())

        program.tray.choose(1)
        self.assertEqual(program.wait(10), 0)
        self.assertEqual(desktop.search("--onlyvisible", "--pid", program.pid), [], "the icon stayed")

