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

# xdotool waits for the window itself; the process ending first is a failure.
if ! timeout 90 xdotool search --sync --onlyvisible --name '^Brennix$' >/dev/null; then
  echo "no window 'Brennix' appeared" >&2
  cat "$work/err.txt" >&2
  exit 1
fi
kill -0 "$pid" || { echo "the program ended" >&2; exit 1; }
if ! grep -q 'libwebkit2gtk' "/proc/$pid/maps"; then
  echo "the web view's library is not mapped" >&2
  exit 1
fi
echo "window shown by $exe through its desktop module"
