#!/usr/bin/env bash
# window_exe_test.sh <brennix>: run inside scripts/desktop-session.sh. The built program, started
# without a mode, opens its window through the desktop module beside it: the window shows, and
# the process has the web view's library mapped. Everything it writes stays in a folder of its own.
set -euo pipefail
exe=$1
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/run"
cp "$(dirname "$0")/../../scripts/example/config.yaml" "$work/config.yaml"
(cd "$work" && HOME=$work XDG_RUNTIME_DIR=$work/run BRENNIX_MACHINE_KEY=$work/machine.key \
  exec "$exe" --config "$work/config.yaml" >"$work/out.txt" 2>"$work/err.txt") &
pid=$!

# Asked again until the window shows: one search can fail outright when a window it looks at
# goes away under it (the toolkit makes and drops windows while starting). The process ending
# first is a failure.
deadline=$((SECONDS + 90))
until xdotool search --onlyvisible --name '^Brennix$' >/dev/null 2>&1; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the program ended before its window showed" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    echo "no window 'Brennix' appeared" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  sleep 0.2
done
if ! grep -q 'libwebkit2gtk' "/proc/$pid/maps"; then
  echo "the web view's library is not mapped" >&2
  exit 1
fi
echo "window shown by $exe through its desktop module"
