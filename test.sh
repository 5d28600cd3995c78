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

# A job started here in a session of its own (so that it can be stopped as a whole) is also a
# scheduling group of its own where the kernel groups by session (autogroup): there the group, not
# each process, takes the priority. Builds run beside the tests at a lower one, in the time the
# tests spend waiting on servers, browsers and child processes; tests run at the normal one, so
# that a build never starves a test that waits for its state.
low_priority() { echo 10 >/proc/self/autogroup 2>/dev/null || true; }
normal_priority() { echo 0 >/proc/self/autogroup 2>/dev/null || true; }

# The two long chains start first and run beside everything else: the Windows build (its
# dependency prefix, the cross-build, its tests under wine, with the end-to-end case; output in
# build-windows.log, shown when it has ended) and the sanitizer build, whose tests are every test
# program. The plain build has the program, its tools and the page, for the page's own tests, the
# browser suites and the example backup.
windows_build_and_test() {
  # Its dependency prefix first, at the normal priority: it starts the longest chain, and its
  # configure steps (one short process after another) crawl beside a build at a higher one.
  JOBS=$jobs ./scripts/windows-deps.sh >/dev/null || return
  low_priority
  JOBS=$jobs nice -n 10 ./scripts/build-windows.sh build-windows -DBRENNIX_WERROR=ON || return
  normal_priority
  (cd build-windows && ctest --output-on-failure -j "$jobs" --timeout 1200)
}
in_background() {
  low_priority
  exec nice -n 10 "$@"
}
echo "== the Windows build and its tests under wine, beside the rest (build-windows.log)"
export -f configure_and_build sanitizer_build windows_build_and_test in_background low_priority \
  normal_priority
export jobs
setsid bash -c windows_build_and_test >build-windows.log 2>&1 </dev/null &
windows=$!
echo "== the sanitizer build, beside the rest (build-asan.log)"
setsid bash -c 'in_background bash -c sanitizer_build' >build-asan.log 2>&1 </dev/null &
asan_build=$!
# Not left running when the Linux part fails.
trap 'kill -- -$windows -$asan_build 2>/dev/null || true' EXIT

echo "== build (the program, its tools and the page)"
configure_and_build build -DBRENNIX_UNIT_TESTS=OFF
echo "== test: the page's unit tables, the browser suites and the desktop page"
run_tests build
echo "== the example backup of ./run.sh, in a fresh folder"
rm -rf build/example-ci
./scripts/example-backup.sh build/brennix build/example-ci
echo "== test every test program with AddressSanitizer and UndefinedBehaviorSanitizer"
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
