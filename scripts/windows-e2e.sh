#!/usr/bin/env bash
# The Windows build's end-to-end case, under wine: the example of scripts/example backed up by
# brennix.exe --backup-now with encryption on; the stored .zip.enc checked against its sidecar
# and restored by the Windows build's own restore to exactly the example's files; the key kept
# protected in the configuration; --diagnose naming the configuration's real paths; a backup
# stored by brennix.exe running as a service, restored by the backend the window uses. brennix.exe
# is a windowed program: its command-line modes are read through pipes, standard output and
# error apart, with their exit codes.
#
#   windows-e2e.sh <brennix.exe> <brennix_restore_backup.exe> <work folder>
#
# CTest runs it in the Windows build (with that build's WINEPREFIX). The work folder is made
# afresh.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 <brennix.exe> <brennix_restore_backup.exe> <work folder>" >&2; exit 2; }
exe=$(realpath "$1")
restore_exe=$(realpath "$2")
work=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
example=$here/example
version=$(sed -n 's/^project(brennix VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")

fail() { echo "FAIL: $*" >&2; exit 1; }
# A program's output without the carriage returns of Windows' text mode.
run() { "$here/wine-run.sh" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# Runs brennix.exe with its standard output and error each going into a pipe of its own: sets
# code, out and err (the texts as written, carriage returns kept; out without its last line end).
run_piped() {
  rm -f "$work/.out" "$work/.err"
  mkfifo "$work/.out" "$work/.err"
  cat "$work/.out" >"$work/.out.text" &
  local out_reader=$!
  cat "$work/.err" >"$work/.err.text" &
  local err_reader=$!
  code=0
  "$here/wine-run.sh" "$exe" "$@" >"$work/.out" 2>"$work/.err" || code=$?
  wait "$out_reader" "$err_reader"
  out=$(cat "$work/.out.text")
  err=$(cat "$work/.err.text")
  rm -f "$work/.out" "$work/.err" "$work/.out.text" "$work/.err.text"
}
# A path of this machine as the Windows program names it (wine's drive Z: is "/").
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$work"
mkdir -p "$work"
cp "$example/config.yaml" "$work/config.yaml"
cp -R "$example/sample" "$work/sample"
cd "$work"

echo "== brennix.exe, a windowed program, through pipes"
run_piped --version
[ "$code" = 0 ] && [ "$out" = "Brennix v$version" ] && [ -z "$err" ] ||
  fail "--version: exit $code, out '$out', err '$err'"
echo "$out"
run_piped --help
[ "$code" = 0 ] && [ "$(head -1 <<<"$out")" = "Brennix 数据库备份防护工具 v$version" ] &&
  [ -z "$err" ] || fail "--help: exit $code, out '$out', err '$err'"
# Wine's service manager answers the query ("not_installed" in a fresh prefix).
run_piped --status
[ "$code" = 0 ] && [[ "$out" == "Brennix 服务状态: "* ]] && [ -z "$err" ] ||
  fail "--status: exit $code, out '$out', err '$err'"
echo "$out"
# A failing mode: its message on standard error, no completion on standard output, exit 1.
sed 's/^\(        - \)sample$/\1missing-folder/' config.yaml >failing.yaml
grep -q missing-folder failing.yaml || fail "the failing configuration was not made"
run_piped --config failing.yaml --backup-now
[ "$code" = 1 ] && [[ "$err" == "手动备份失败: "*missing-folder* ]] &&
  ! grep -q "手动备份已完成" <<<"$out" || fail "failing --backup-now: exit $code, out '$out', err '$err'"
echo "$err"
rm -rf failing.yaml data cache target

echo "== brennix.exe --backup-now"
run_piped --config config.yaml --backup-now
[ "$code" = 0 ] || fail "the backup exited with $code: $out $err"
echo "$out"
grep -qx "手动备份已完成" <<<"$out" || fail "the backup did not report completion on standard output"

echo "== the stored file and its sidecar"
mapfile -t stored < <(cd target && find . -type f -name '*.zip.enc' -printf '%P\n')
[ ${#stored[@]} -eq 1 ] || fail "expected one .zip.enc in target/, found ${#stored[@]}"
key=${stored[0]}
echo "stored: $key ($(stat -c %s "target/$key") bytes)"
[ "$(head -c 2 "target/$key")" != "PK" ] || fail "the stored file is a plain ZIP archive"
sidecar=target/$key.sha256
[ -f "$sidecar" ] || fail "no sidecar $sidecar"
want="$(sha256sum "target/$key" | cut -d' ' -f1)  $(basename "$key")"
[ "$(cat "$sidecar")" = "$want" ] || fail "the sidecar holds '$(cat "$sidecar")', not '$want'"
[ "$(tail -c 1 "$sidecar" | od -An -c | tr -d ' ')" = '\n' ] || fail "the sidecar lacks its line feed"

echo "== the key in the configuration"
grep -Eq '^\s*encryption_key:\s*"?dpapi:v1:' config.yaml ||
  fail "the configuration does not hold the key in its protected form"
! grep -Eiq '[0-9a-f]{64}' config.yaml || fail "the configuration holds a key in the clear"

echo "== the Windows build's restore"
out=$(run "$restore_exe" "$(windows_path "$work/config.yaml")" "$key" \
  "$(windows_path "$work/restored")") || fail "the restore exited with $?: $out"
echo "$out"
# The archive holds the source's folder by its name.
restored=$work/restored
[ -d "$restored/sample" ] && restored=$restored/sample
diff -r "$example/sample" "$restored" || fail "the restored files differ from the example's"
echo "restored files match the example's: $(find "$restored" -type f | wc -l) files"

echo "== brennix.exe --diagnose"
run_piped --config config.yaml --diagnose
[ "$code" = 0 ] && [ -z "$err" ] || fail "--diagnose: exit $code, err '$err'"
echo "$out"
field() { sed -n "s/^$1: //p" <<<"$out"; }
# Windows may spell the same path in either slash and in any letter case.
same_path() { [ "$(tr '\\A-Z' '/a-z' <<<"$1")" = "$(tr '\\A-Z' '/a-z' <<<"$2")" ]; }
same_path "$(field Config)" "$(windows_path "$work/config.yaml")" ||
  fail "Config is '$(field Config)', not $(windows_path "$work/config.yaml")"
same_path "$(field "Data Dir")" "$(windows_path "$work/data")" ||
  fail "Data Dir is '$(field "Data Dir")', not $(windows_path "$work/data")"
same_path "$(field "Cache Dir")" "$(windows_path "$work/cache")" ||
  fail "Cache Dir is '$(field "Cache Dir")', not $(windows_path "$work/cache")"
[ -f data/logs/brennix.log ] || fail "no log in data/logs"
# A path taken for a relative one would have made a folder named after its drive.
stray=$(find "$work" -maxdepth 3 -name '*:*' | head -1)
[ -z "$stray" ] || fail "a folder named like a drive was made: $stray"
echo "== a backup stored by the service, restored by the window's backend"
# The service runs "<exe> --service" in the executable's folder, with the configuration there.
svc=$work/service
mkdir -p "$svc"
cp "$exe" "$svc/brennix.exe"
cp -R "$example/sample" "$svc/sample"
cat >"$svc/config.yaml" <<EOF
app:
  data_dir: data
backup:
  compress: true
  encrypt: false
  cache_dir: cache
storage:
  mode: self
  targets:
    - type: local
      path: target
source:
  items:
    - type: file
      name: sample
      schedule: "@every 5s"
      paths:
        - $(windows_path "$svc/sample")
EOF
# Wine keeps a service only while a program of the prefix runs: one waits on a pipe meanwhile.
mkfifo "$work/keep"
"$here/wine-run.sh" cmd /c "set /p x=" <"$work/keep" >/dev/null 2>&1 &
keeper=$!
exec 9>"$work/keep"
cleanup() {
  run "$svc/brennix.exe" --uninstall >/dev/null 2>&1 || true
  exec 9>&-
  wait "$keeper" 2>/dev/null || true
}
trap cleanup EXIT
# A service left by an interrupted run goes first.
run "$svc/brennix.exe" --uninstall >/dev/null 2>&1 || true
out=$(run "$svc/brennix.exe" --install) || fail "--install exited with $?: $out"
echo "$out"
sidecar=
for _ in $(seq 1 240); do
  sidecar=$(find "$svc/target" -type f -name '*.zip.sha256' -printf '%P\n' 2>/dev/null | head -1 ||
    true)
  [ -n "$sidecar" ] && break
  sleep 0.5
done
[ -n "$sidecar" ] ||
  fail "the service stored no backup: $(tail -5 "$svc/data/logs/brennix.log" 2>/dev/null)"
key=${sidecar%.sha256}
echo "stored by the service: $key"
out=$(run "$svc/brennix.exe" --uninstall) || fail "--uninstall exited with $?: $out"
out=$(run "$restore_exe" "$(windows_path "$svc/config.yaml")" "$key" \
  "$(windows_path "$svc/restored")") || fail "the restore exited with $?: $out"
echo "$out"
restored=$svc/restored
[ -d "$restored/sample" ] && restored=$restored/sample
diff -r "$example/sample" "$restored" || fail "the files restored from the service's backup differ"
echo "the service's backup restored: $(find "$restored" -type f | wc -l) files"

echo "windows end-to-end case passed"
