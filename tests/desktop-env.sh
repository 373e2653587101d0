#!/usr/bin/env bash
# Runs a command inside a stand-in desktop: a private X server (Xvfb) with a tray host, and a private
# PulseAudio server with a null speaker and a microphone feed. Everything it starts is stopped again,
# by PID, when the command ends.
#
#   tests/desktop-env.sh COMMAND [ARG...]
#
# Inside, DICTATION_TEST_DESKTOP=1 is set, with DISPLAY, PULSE_SERVER and friends, and:
#   play into the microphone:   paplay -d micfeed FILE.wav
#   hear what was played:       parec -d speaker.monitor ...
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

runtime=$(mktemp -d /tmp/dictation-desktop.XXXXXX)
pids=()
stop_all() {
  local pid
  for ((i=${#pids[@]}-1; i>=0; i--)); do
    pid=${pids[$i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$runtime"
}
trap stop_all EXIT

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then echo "desktop-env: $what did not come up" >&2; exit 1; fi
    sleep 0.1
  done
}

# --- X server and tray host ---------------------------------------------------------------------
exec 5>"$runtime/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$runtime/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
wait_for 10 "Xvfb" test -s "$runtime/display"
export DISPLAY=":$(head -n1 "$runtime/display")"
export NO_AT_BRIDGE=1
wait_for 10 "Xvfb" xdpyinfo

trayer --edge bottom --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
       --SetDockType false --SetPartialStrut false >"$runtime/trayer.log" 2>&1 &
pids+=($!)
wait_for 10 "the tray host" xdotool search --onlyvisible --classname '^panel$'

# --- PulseAudio -----------------------------------------------------------------------------------
mkdir -m 700 -p "$runtime/pulse" "$runtime/state"
export XDG_RUNTIME_DIR=$runtime PULSE_RUNTIME_PATH=$runtime/pulse PULSE_STATE_PATH=$runtime/state
export PULSE_SERVER=unix:$runtime/pulse/native JACK_NO_START_SERVER=1
cat >"$runtime/test.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speaker rate=44100
load-module module-null-sink sink_name=micfeed rate=44100 channels=1
load-module module-null-source source_name=silence rate=44100 channels=1
load-module module-loopback source=silence sink=speaker latency_msec=20 source_dont_move=true sink_dont_move=true
load-module module-loopback source=silence sink=micfeed latency_msec=20 source_dont_move=true sink_dont_move=true
set-default-sink speaker
set-default-source micfeed.monitor
PA
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$runtime/test.pa" \
           --log-target=file:"$runtime/pulse.log" >/dev/null 2>&1 &
pids+=($!)
wait_for 10 "PulseAudio" pactl info
# The null sinks' monitors deliver promptly only after about two seconds.
monitor_ready() {
  local bytes
  bytes=$(timeout 0.3 parec -d "$1" --raw --latency-msec=20 2>/dev/null | wc -c)
  [ "$bytes" -gt 0 ]
}
wait_for 15 "the microphone feed" monitor_ready micfeed.monitor
wait_for 15 "the speaker monitor" monitor_ready speaker.monitor

export DICTATION_TEST_DESKTOP=1
export DICTATION_TEST_RUNTIME=$runtime
set +e
"$@"
status=$?
set -e
exit $status
