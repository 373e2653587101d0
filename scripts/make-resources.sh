#!/usr/bin/env bash
# Makes the program's resources again: the two cue sounds and the tray icon.
#   resources/start.wav  a rising pair of soft tones (C6 then G6), 130 ms
#   resources/stop.wav   the same pair falling (G6 then C6), 130 ms
#   resources/icon.ico   a microphone at 16, 32 and 48 px, 32-bit with alpha
# The cues stay short because the toggle waits for them and the stop cue delays every transcription.
# Needs sox, imagemagick and icoutils (scripts/install-deps.sh installs them). The output is the same
# on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=resources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- cue sounds: 44.1 kHz, 16-bit mono; each note fades in over 4 ms and decays over its last 40 ms, so
# that nothing clicks. No dither (-D), so that the files come out the same each time.
note() {  # note FILE FREQUENCY SECONDS
  sox -D -n -r 44100 -c 1 -b 16 "$1" synth "$3" sine "$2" fade q 0.004 "$3" 0.04
}
note "$work/c6.wav" 1046.50 0.060
note "$work/g6.wav" 1567.98 0.070
note "$work/g6-first.wav" 1567.98 0.060
note "$work/c6-last.wav" 1046.50 0.070
sox -D "$work/c6.wav" "$work/g6.wav" "$out/start.wav" gain -n -8
sox -D "$work/g6-first.wav" "$work/c6-last.wav" "$out/stop.wav" gain -n -8

# --- icon: drawn once at 256 px on a 64-unit grid, then scaled down to each size.
# The holder's arc is drawn as short round-capped lines: ImageMagick 6 closes a stroked open path.
holder_arc() {
  awk 'BEGIN { pi = atan2(0, -1); n = 24
    for (i = 0; i < n; i++) {
      a = pi - i * pi / n; b = pi - (i + 1) * pi / n
      printf "line %.3f,%.3f %.3f,%.3f ", 32 + 18 * cos(a), 24 + 18 * sin(a), 32 + 18 * cos(b), 24 + 18 * sin(b)
    } }'
}
cat >"$work/microphone.mvg" <<MVG
viewbox 0 0 256 256
affine 4 0 0 4 0 0
push graphic-context
  stroke none
  fill '#1565C0'
  roundrectangle 22,3 42,37 10,10
  fill '#64B5F6'
  roundrectangle 26,8 30,27 2,2
pop graphic-context
push graphic-context
  fill none
  stroke '#263238'
  stroke-width 5
  stroke-linecap round
  $(holder_arc)
  line 32,43 32,55
  line 21,58 43,58
pop graphic-context
MVG
convert -size 256x256 xc:none -draw "$(cat "$work/microphone.mvg")" -strip "PNG32:$work/microphone-256.png"
for size in 16 32 48; do
  convert "$work/microphone-256.png" -filter Lanczos -resize "${size}x${size}" -strip \
          -define png:exclude-chunks=date,time "PNG32:$work/microphone-$size.png"
done
icotool -c -o "$out/icon.ico" "$work/microphone-16.png" "$work/microphone-32.png" "$work/microphone-48.png"

echo "made $out/start.wav $out/stop.wav $out/icon.ico"
