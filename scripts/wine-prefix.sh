#!/usr/bin/env bash
# The wine prefix of a Windows build folder, for its tests.
#   wine-prefix.sh make PREFIX    makes the prefix if it is missing (once, whoever asks first)
#   wine-prefix.sh start PREFIX   makes it and starts its wineserver, kept until stop
#   wine-prefix.sh stop PREFIX    ends its wineserver and every wine process of it
# A wineserver keeps the output of the process that started it open, and so do wine's services
# that the first program of the prefix starts; started by a test they would hold CTest's pipe
# until they end. Those of `start` have no output of anyone's, and every test program connects
# to them instead of starting its own.
set -euo pipefail
usage() { echo "usage: $0 make|start|stop PREFIX" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
export WINEPREFIX
WINEPREFIX=$(readlink -m "$2")
export WINEDEBUG=${WINEDEBUG:--all}
# Debian's wine64 package keeps its programs in /usr/lib/wine; the wine package puts them on PATH.
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

make_prefix() {
  [ -f "$WINEPREFIX/.brennix-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -f "$WINEPREFIX/.brennix-ready" ]; then
    echo "making the wine prefix $WINEPREFIX" >&2
    rm -rf "$WINEPREFIX"
    # No display and no downloads: without the overrides wineboot offers to install wine's
    # .NET and HTML engines, which nothing here uses.
    (
      unset DISPLAY WAYLAND_DISPLAY
      export WINEDLLOVERRIDES="mscoree,mshtml="
      "$wine" wineboot --init </dev/null >"$WINEPREFIX.log" 2>&1
      # The registry is written when the wineserver of the setup ends.
      "$wineserver" -w
    ) || { cat "$WINEPREFIX.log" >&2; echo "making the wine prefix failed" >&2; exit 1; }
    touch "$WINEPREFIX/.brennix-ready"
  fi
  flock -u 8
}

case $action in
  make)
    make_prefix
    ;;
  start)
    make_prefix
    # -p: kept until `stop`, however long the gaps between test programs are. Ends at once when
    # a wineserver of this prefix is already running.
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    # The first program of a prefix also starts wine's own services (services.exe, the device
    # hosts), which keep its output open as the wineserver would: start them here, on no one's.
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    if [ -d "$WINEPREFIX" ]; then "$wineserver" -k </dev/null >/dev/null 2>&1 || true; fi
    ;;
  *)
    usage
    ;;
esac
