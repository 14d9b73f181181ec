#!/bin/sh
# Makes the isolated test database of this program folder its normal database. Close Tavek Pro and
# the owner console first; the command asks for PROMOTE before it changes anything (or add --yes).
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P) || exit 1
exec "$here/TavekProProfileGuard" promote --base "$here" "$@"
