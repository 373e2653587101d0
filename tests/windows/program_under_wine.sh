#!/usr/bin/env bash
# tray-dictation.exe under wine, whole: it starts, shows its icon in the tray host, records on
# Ctrl+Win+H, sends the recording to the stand-in service of dictation_driver.exe, types the answer into
# the driver's focused EDIT window, and ends with status 0 from its tray menu's "Exit".
#
#   program_under_wine.sh PROGRAM_EXE DRIVER_EXE ICON_ICO     (inside tests/desktop-env.sh, with wine)
set -euo pipefail
program=$1 driver=$2 icon=$3

if [ -z "${DICTATION_TEST_DESKTOP:-}" ]; then
  echo "needs tests/desktop-env.sh" >&2
  [ -n "${CI:-}" ] && exit 1
  exit 0
fi

work=$(mktemp -d)
driver_pid="" program_pid="" recorder_pid=""
cleanup() {
  local pid
  for pid in $program_pid $driver_pid $recorder_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in driver.out program.out program.err; do
    [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }
  done
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# Every X window below the tray host's panel: an icon docked there is one of them.
tray_windows() {
  local panel
  panel=$(xdotool search --onlyvisible --classname '^panel$' | head -n 1)
  xwininfo -tree -id "$panel" | awk '/^ +0x[0-9a-f]+/ { print $1 }' | sort
}

# The loudest sample heard on the speaker so far, as a fraction of full scale.
peak_heard() {
  sox -t raw -r 44100 -e signed -b 16 -c 1 "$work/heard.raw" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }'
}
start_cue_heard() { awk -v p="$(peak_heard)" 'BEGIN { exit !(p > 0.05) }'; }

mkdir -p "$work/state" "$work/run"
cp "$icon" "$work/run/icon.ico"
before=$(tray_windows)
parec -d speaker.monitor --raw --format=s16le --rate=44100 --channels=1 --latency-msec=20 >"$work/heard.raw" &
recorder_pid=$!
export REDEZA_API_KEY=AIzaSyTestKeyForTheLoopbackService-0123_

# 1. The stand-in service and the target window.
wine "$driver" "$(winepath -w "$work/state")" >"$work/driver.out" 2>&1 &
driver_pid=$!
wait_for 30 test -s "$work/state/port" || fail "the driver did not start its service"
port=$(tr -d '\r\n' <"$work/state/port")

# 2. The program, from a working directory that holds its icon; the cues lie beside the executable.
export REDEZA_API_HOST=127.0.0.1:$port
(cd "$work/run" && exec wine "$program") >"$work/program.out" 2>"$work/program.err" &
program_pid=$!

# 3. Its icon docks in the tray host: a new window there, shown, of an icon's size.
icon_window=""
icon_shown() {
  local window info
  for window in $(comm -13 <(echo "$before") <(tray_windows)); do
    info=$(xwininfo -id "$window" 2>/dev/null) || continue
    if grep -q "Map State: IsViewable" <<<"$info" &&
       [ "$(awk '/^ +Width:/ { print $2 }' <<<"$info")" -ge 16 ] &&
       [ "$(awk '/^ +Height:/ { print $2 }' <<<"$info")" -ge 16 ]; then
      icon_window=$window
      return 0
    fi
  done
  return 1
}
wait_for 30 icon_shown || fail "no tray icon appeared"
echo "tray icon: X window $icon_window"

# 4. Start-up ends with the start cue; the hotkey counts once it has been played.
wait_for 30 start_cue_heard || fail "the start cue was not heard"
echo "start cue heard"
sleep 1

# 5. The dictation, driven from inside wine.
touch "$work/state/program-ready"
driver_status=0
wait_for 60 bash -c "! kill -0 $driver_pid 2>/dev/null" || fail "the driver did not finish"
wait "$driver_pid" || driver_status=$?
driver_pid=""
cat "$work/driver.out"
[ "$driver_status" -eq 0 ] || fail "the driver failed"
# "Transcription: ", a blank, then the text.
grep -q "^Transcription:  héllo wörld ✓" "$work/program.out" || fail "no transcription line"

# 6. "Exit" from the tray menu: a right click on the icon opens it; "Exit" is its last item.
kill -0 "$program_pid" || fail "the program ended early"
menus_before=$(xdotool search --onlyvisible --name '.*' 2>/dev/null | sort)
xdotool mousemove --window "$icon_window" 8 8 click 3
new_menu() { comm -13 <(echo "$menus_before") <(xdotool search --onlyvisible --name '.*' 2>/dev/null | sort) | head -n 1; }
menu_open() { [ -n "$(new_menu)" ]; }
wait_for 10 menu_open || true
menu=$(new_menu)
[ -n "$menu" ] || fail "no menu opened on the tray icon"
eval "$(xdotool getwindowgeometry --shell "$menu")"
echo "menu: X window $menu, ${WIDTH}x${HEIGHT} at $X,$Y"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 3 / 4)) click 1

status=0
wait_for 20 bash -c "! kill -0 $program_pid 2>/dev/null" || fail "the program did not end after Exit"
wait "$program_pid" || status=$?
program_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status"
tray_windows | grep -qx "$icon_window" && fail "the tray icon is still there"
echo "PASS"
