#!/usr/bin/env bash
# The program's cue player under wine, as the program uses it: play_cue.exe, copied alone with
# start.wav into a folder whose name is not ASCII, is started from another working
# directory; it must find start.wav beside itself (and no stop.wav), play it to its end, and the sound
# must reach the PulseAudio speaker's monitor.
#
#   cue_reaches_the_speaker.sh PLAY_CUE_EXE START_WAV      (inside tests/desktop-env.sh, with wine)
set -euo pipefail
exe=$1 start_wav=$2

if [ -z "${DICTATION_TEST_DESKTOP:-}" ]; then
  echo "needs tests/desktop-env.sh" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 0
fi

work=$(mktemp -d)
recorder=""
cleanup() {
  if [ -n "$recorder" ]; then kill "$recorder" 2>/dev/null || true; wait "$recorder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Not "✓": wine's winmm converts file names to the ANSI code page, where no such character exists.
folder="$work/cues ü é"
mkdir -p "$folder" "$work/elsewhere"
cp "$exe" "$folder/play_cue.exe"
cp "$start_wav" "$folder/start.wav"
cp "$start_wav" "$work/elsewhere/stop.wav"   # in the working directory only: must not be found

parec -d speaker.monitor --raw --format=s16le --rate=44100 --channels=1 --latency-msec=20 >"$work/heard.raw" &
recorder=$!
sleep 0.5

(cd "$work/elsewhere" && timeout 30 wine "$folder/play_cue.exe" start stop) >"$work/out.txt" 2>"$work/err.txt" || {
  echo "play_cue.exe failed:"; cat "$work/out.txt" "$work/err.txt"; exit 1; }
sleep 0.5
kill "$recorder"; wait "$recorder" 2>/dev/null || true; recorder=""
cat "$work/out.txt"

# start.wav lasts 100 ms: the call must not return before it has been played.
played_ms=$(sed -n 's/^played start in \([0-9]*\) ms\r\{0,1\}$/\1/p' "$work/out.txt")
[ -n "$played_ms" ] || { echo "FAIL: no line for the start cue"; exit 1; }
[ "$played_ms" -ge 90 ] || { echo "FAIL: start returned after $played_ms ms, before its sound's end"; exit 1; }
grep -q '^sound stop does not exists' "$work/out.txt" || { echo "FAIL: stop.wav in the working directory was taken"; exit 1; }

# The monitor carries silence but for what was played; start.wav peaks far above 0.05 of full scale.
peak=$(sox -t raw -r 44100 -e signed -b 16 -c 1 "$work/heard.raw" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
echo "peak on the speaker's monitor: $peak"
awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || { echo "FAIL: the cue did not reach the speaker"; exit 1; }
echo "PASS"
