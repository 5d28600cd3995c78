#!/bin/sh
# One command: installs the contenders when missing (restic from Debian; zstd and openssl are
# the system's), makes the data sets once, and runs the interleaved comparison (compare.py).
# Needs a build with the benchmarks: cmake -S . -B build -G Ninja -DBRENNIX_BENCH=ON.
set -eu
here=$(dirname "$0")
missing=""
for tool in restic zstd openssl; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
exec python3 "$here/compare.py" "$@"
