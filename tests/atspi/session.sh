#!/bin/sh
# Runs a command on a desktop of its own: a virtual X display, a D-Bus session and the
# accessibility bus with accessibility switched on, as a screen reader would find them.
#   session.sh COMMAND [ARGS...]
# Everything started here ends with the session: the display through xvfb-run, the buses
# through dbus-run-session, and the command's own children when the command ends.
set -eu
if [ -z "${ATSPI_SESSION_INNER:-}" ]; then
  export ATSPI_SESSION_INNER=1
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
fi
unset ATSPI_SESSION_INNER
export NO_AT_BRIDGE=0 GTK_A11Y=atspi
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true' EXIT INT TERM
# Wait until the launcher owns its name, then turn accessibility on.
i=0
until dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "accessibility bus did not start" >&2; exit 1; }
  sleep 0.1
done
for property in IsEnabled ScreenReaderEnabled; do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:$property variant:boolean:true >/dev/null
done
"$@"
