#!/usr/bin/env bash
# Runs a program of the Windows build under wine: the cross-build's emulator (CTest runs every
# test program through it), and a way to run one by hand:
#   scripts/wine-run.sh build-windows/brennix.exe --version
# The wine prefix is WINEPREFIX when set, else the one of the build folder the program is in
# (<build folder>/wineprefix), made first when missing. Wine's own messages are off unless
# WINEDEBUG says otherwise.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2; exit 2; }
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(dirname "$(readlink -f "$1")")
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "wine-run: $1 is in no build folder; set WINEPREFIX" >&2
    exit 2
  fi
  export WINEPREFIX=$dir/wineprefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
# Debian's wine64 package keeps its programs in /usr/lib/wine; the wine package puts them on PATH.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
"$(dirname "$(readlink -f "$0")")/wine-prefix.sh" make "$WINEPREFIX"
exec "$wine" "$@"
