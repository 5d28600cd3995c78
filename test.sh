#!/usr/bin/env bash
# Installs what is missing, builds (plain and with ASan+UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)

# ccache (set up by CMakeLists.txt to hit across clones) must hold both builds, about 100 MB
# together with line tables: raise a smaller limit for this run (with room to grow), never lower
# a larger one.
if command -v ccache >/dev/null; then
  want=1G
  have=$(numfmt --from=iec "$(ccache -k max_size)")
  if [ "$have" -ne 0 ] && [ "$have" -lt "$(numfmt --from=iec $want)" ]; then
    export CCACHE_MAXSIZE=$want
  fi
fi

configure_and_build() {
  local dir=$1; shift
  # Line tables are enough for the stack traces of a failing test, and build a third quicker.
  cmake -S . -B "$dir" -G Ninja -DBRENNIX_WERROR=ON -DBRENNIX_LINE_TABLES=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {
  # Many tests wait on servers and child processes rather than compute: run twice as many as
  # there are cores.
  (cd "$1" && ctest --output-on-failure -j "$((jobs * 2))" --timeout 600)
}
sanitizer_build() {
  configure_and_build build-asan -DBRENNIX_SANITIZE=ON -DBRENNIX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
}

# The Windows build: the dependency prefix, the cross-build and its tests under wine, with the
# end-to-end case. It runs beside the Linux builds and tests, at a lower priority, in the time
# they spend waiting on servers, browsers and child processes; its output goes to
# build-windows.log, shown when it has ended.
windows_build_and_test() {
  JOBS=$jobs ./scripts/build-windows.sh build-windows -DBRENNIX_WERROR=ON &&
    (cd build-windows && ctest --output-on-failure -j "$jobs" --timeout 1200)
}
# A job started here in a session of its own (so that it can be stopped as a whole) is also a
# scheduling group of its own where the kernel groups by session (autogroup): there the group, not
# each process, needs the lower priority, or the job takes half the machine from the Linux tests.
in_background() {
  echo 10 >/proc/self/autogroup 2>/dev/null || true
  exec nice -n 10 "$@"
}
echo "== the Windows build and its tests under wine, beside the Linux ones (build-windows.log)"
export -f windows_build_and_test in_background
export jobs
setsid bash -c 'in_background bash -c windows_build_and_test' >build-windows.log 2>&1 </dev/null &
windows=$!
# Not left running when the Linux part fails.
trap 'kill -- -$windows 2>/dev/null || true' EXIT

echo "== build"
configure_and_build build
# The sanitizer build compiles while the plain build's tests run, at a lower priority, in the
# time they spend waiting; its output goes to build-asan.log, shown if it fails.
echo "== the sanitizer build, beside the tests (build-asan.log)"
export -f configure_and_build sanitizer_build
setsid bash -c 'in_background bash -c sanitizer_build' >build-asan.log 2>&1 </dev/null &
asan_build=$!
trap 'kill -- -$windows -$asan_build 2>/dev/null || true' EXIT
echo "== test"
run_tests build
echo "== the example backup of ./run.sh, in a fresh folder"
rm -rf build/example-ci
./scripts/example-backup.sh build/brennix build/example-ci
echo "== test with AddressSanitizer and UndefinedBehaviorSanitizer"
if ! wait "$asan_build"; then
  cat build-asan.log
  echo "the sanitizer build failed (above)" >&2
  exit 1
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
echo "== the Windows build and its tests under wine"
if ! wait "$windows"; then
  cat build-windows.log
  echo "the Windows build or its tests failed (above)" >&2
  exit 1
fi
trap - EXIT
sed -n '/^Test project/,$p' build-windows.log
echo "all tests passed"
