#!/usr/bin/env bash
# Cross-builds Brennix for Windows in one command: installs what is missing, makes or reuses the
# libraries' prefix (scripts/windows-deps.sh), configures BUILD_DIR (default build-windows) with
# the MinGW toolchain and builds the program and its tests. Leaves BUILD_DIR/brennix.exe; the
# tests run under wine with `ctest --test-dir BUILD_DIR`. Further arguments go to CMake's
# configure step (e.g. -DBRENNIX_WERROR=ON). JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-windows}
[ $# -eq 0 ] || shift
jobs=${JOBS:-$(nproc)}

./scripts/install-deps.sh
prefix=$(JOBS=$jobs ./scripts/windows-deps.sh)

# A new prefix (new versions, or its script changed) invalidates every library CMake found in
# the old one: configure afresh (ccache keeps the compiling cheap).
fresh=()
cache=$build_dir/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qxF "BRENNIX_WINDOWS_DEPS:UNINITIALIZED=$prefix" "$cache" &&
    ! grep -qxF "BRENNIX_WINDOWS_DEPS:PATH=$prefix" "$cache"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DBRENNIX_WINDOWS_DEPS:PATH="$prefix" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
echo "built $build_dir/brennix.exe"
