#!/usr/bin/env bash
# The Windows build's end-to-end case, under wine: the example of scripts/example backed up by
# brennix.exe --backup-now with encryption on; the stored .zip.enc checked against its sidecar
# and restored by the Windows build's own restore to exactly the example's files; the key kept
# protected in the configuration; --diagnose naming the configuration's real paths; a backup
# stored by brennix.exe running as a service, restored by the backend the window uses.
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

fail() { echo "FAIL: $*" >&2; exit 1; }
# A program's output without the carriage returns of Windows' text mode.
run() { "$here/wine-run.sh" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# A path of this machine as the Windows program names it (wine's drive Z: is "/").
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$work"
mkdir -p "$work"
cp "$example/config.yaml" "$work/config.yaml"
cp -R "$example/sample" "$work/sample"
cd "$work"

echo "== brennix.exe --backup-now"
out=$(run "$exe" --config config.yaml --backup-now) || fail "the backup exited with $?: $out"
echo "$out"
grep -qx "手动备份已完成" <<<"$out" || fail "the backup did not report completion"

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
out=$(run "$exe" --config config.yaml --diagnose) || fail "--diagnose exited with $?: $out"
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
