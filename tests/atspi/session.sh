#!/bin/sh
# Runs a command on a desktop of its own: a virtual X display, a D-Bus session and the
# accessibility bus with accessibility switched on, as a screen reader would find them.
#   session.sh --xvfb XVFB --dbus-run-session DBUS_RUN_SESSION
#              [--window-manager "PROGRAM [ARGS...]"] COMMAND [ARGS...]
# The X server and dbus-run-session are the ones CMake found (cmake/VirtualDesktop.cmake).
# With --window-manager, that window manager runs on the display (the tests use evilwm, a small
# one that follows EWMH); without it the display has none.
# Everything started here ends with the session: the display, the window manager and the
# accessibility bus launcher are stopped by their pids, the buses end with dbus-run-session, and
# the apps with the display.
set -eu

# await PID LOG WHAT COMMAND [ARGS...]: waits up to 10 s until COMMAND succeeds, and gives up at
# once when process PID has ended; giving up says WHAT, shows LOG and ends the session.
await() {
  pid=$1 log=$2 what=$3
  shift 3
  i=0
  until "$@"; do
    i=$((i + 1))
    if [ "$i" -ge 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$what:" >&2; cat "$log" >&2; exit 1
    fi
    sleep 0.05
  done
}
# shellcheck disable=SC2317 # called through await
display_takes_clients() { xprop -root >/dev/null 2>&1; }
# shellcheck disable=SC2317 # called through await
window_manager_announced() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

if [ -z "${ATSPI_SESSION_INNER:-}" ]; then
  xvfb_program='' dbus_run_session='' wm=''
  while [ $# -ge 2 ]; do
    case $1 in
      --xvfb) xvfb_program=$2 ;;
      --dbus-run-session) dbus_run_session=$2 ;;
      --window-manager) wm=$2 ;;
      *) break ;;
    esac
    shift 2
  done
  : "${xvfb_program:?session.sh: --xvfb is missing}" "${dbus_run_session:?session.sh: --dbus-run-session is missing}"
  work=$(mktemp -d /tmp/corvel-session-XXXXXX)
  # Xvfb picks a free display itself and writes its number, so sessions side by side never meet.
  "$xvfb_program" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
  await "$xvfb" "$work/xvfb.log" "Xvfb did not start" test -s "$work/display"
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY ATSPI_SESSION_INNER=1
  # The number can come before the server takes clients: a client that connects in between is
  # refused (seen about once in 60 starts), so wait until one is served. -noreset keeps this first
  # client's leaving from resetting the server under the next one.
  await "$xvfb" "$work/xvfb.log" "Xvfb on $DISPLAY does not take clients" display_takes_clients
  if [ -n "$wm" ]; then
    # shellcheck disable=SC2086 # the program and its arguments, as one text
    $wm >"$work/wm.log" 2>&1 &
    manager=$!
    trap 'kill "$manager" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
    # Until the window manager has announced itself on the root window.
    await "$manager" "$work/wm.log" "$wm did not start" window_manager_announced
  fi
  status=0
  "$dbus_run_session" -- "$0" "$@" || status=$?
  exit "$status"
fi
unset ATSPI_SESSION_INNER
export NO_AT_BRIDGE=0 GTK_A11Y=atspi
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true' EXIT INT TERM
# Wait until the accessibility bus answers, then turn accessibility on.
i=0
until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "accessibility bus did not start" >&2; exit 1; }
  sleep 0.1
done
for property in IsEnabled ScreenReaderEnabled; do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:$property variant:boolean:true >/dev/null
done
status=0
"$@" || status=$?
exit "$status"
