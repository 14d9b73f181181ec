#!/bin/sh
# A stand-in browser: records how it was started into $TAVEK_FAKE_BROWSER_RECORD when that is set
# (its id, its arguments one per line, its folder, descriptors 0 to 2 and its parent's id), then,
# when $TAVEK_FAKE_BROWSER_WINDOWS names windows, shows them through the fake X client
# ($TAVEK_FAKE_X_CLIENT), else ends at once.
# The tests start it with a search path of their own.
PATH=/usr/bin:/bin:$PATH
# Without a record asked for, nothing is written: the record is moved into place, and a move onto
# a default such as /dev/null would replace the device for everyone on the machine.
record=${TAVEK_FAKE_BROWSER_RECORD:-}
if [ -n "$record" ]; then
  fds=$(for fd in 0 1 2; do echo "fd$fd $(readlink /proc/$$/fd/$fd)"; done)
  {
    echo "pid $$"
    echo "ppid $(cut -d' ' -f4 /proc/$$/stat)"
    echo "cwd $(pwd)"
    echo "$fds"
    echo "sid $(cut -d' ' -f6 /proc/$$/stat)"
    for a in "$@"; do echo "arg $a"; done
    echo "end"
  } > "$record.tmp" && mv "$record.tmp" "$record"
fi
if [ -n "${TAVEK_FAKE_BROWSER_WINDOWS:-}" ]; then
  # shellcheck disable=SC2086
  exec "$TAVEK_FAKE_X_CLIENT" $TAVEK_FAKE_BROWSER_WINDOWS
fi
exit 0
