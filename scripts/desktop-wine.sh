#!/usr/bin/env bash
# desktop-wine.sh PROGRAM [ARGUMENTS...]
#
# Runs a test program of the Windows build's desktop parts (notification-area icon, window)
# under wine, in a desktop session of its own (desktop-session.sh: an Xvfb display). Wine's shell
# (explorer, which holds the notification area) stays on the display of the program that started
# it, so these programs use a wine prefix of their own, <build folder>/wineprefix-desktop, one at
# a time (CTest's RESOURCE_LOCK), and its wineserver and shell are ended before the display goes.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2; exit 2; }
scripts=$(dirname "$(readlink -f "$0")")
dir=$(dirname "$(readlink -f "$1")")
while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "desktop-wine: $1 is in no build folder" >&2
  exit 2
fi
export WINEPREFIX=$dir/wineprefix-desktop
export WINEDEBUG=${WINEDEBUG:--all}

if [ "${DESKTOP_WINE_INNER:-}" != 1 ]; then
  export DESKTOP_WINE_INNER=1
  exec "$scripts/desktop-session.sh" -- "$0" "$@"
fi

wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
set +e
"$scripts/wine-run.sh" "$@"
status=$?
set -e
"$wineserver" -k </dev/null >/dev/null 2>&1 || true
exit "$status"
