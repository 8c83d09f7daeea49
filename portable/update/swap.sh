#!/bin/sh
# The swap of a staged update, run as "/bin/sh -c" by the app as it quits (it gives up when
# the app still runs after 30 seconds).  $1: the app's process id, $2: its bundle, $3: the
# staging folder holding New.app.  The old bundle goes to Previous.app; a new one that does not
# open goes to Failed.app and the old one comes back.

# a: the process still runs. "kill -0" also succeeds for a process that has ended but
# is not yet waited for by its parent (a zombie); such a process has ended all the same.
a() { kill -0 "$1" 2>/dev/null && ! /bin/grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null; }
for _ in $(/usr/bin/seq 150); do a "$1" || break; /bin/sleep 0.2; done
a "$1" && exit 1
# o: start a bundle's executable detached. It counts as opened when the executable is
# there and, a second later, is still running or has ended with status 0 (a zombie's
# status decides).
o() {
  x="$1/Contents/MacOS/KivoPortable"
  [ -f "$x" ] && [ -x "$x" ] || return 1
  /usr/bin/setsid "$x" </dev/null >/dev/null 2>&1 & p=$!
  /bin/sleep 1
  [ -e "/proc/$p" ] && ! /bin/grep -q '^State:.Z' "/proc/$p/status" 2>/dev/null && return 0
  wait "$p"
}
/bin/mv "$2" "$3/Previous.app" || { /usr/bin/xdg-open "$3" </dev/null >/dev/null 2>&1 & exit 1; }
if /bin/mv "$3/New.app" "$2"; then
o "$2" && exit 0
/bin/mv "$2" "$3/Failed.app" || exit 1
fi
/bin/mv "$3/Previous.app" "$2" && o "$2"
