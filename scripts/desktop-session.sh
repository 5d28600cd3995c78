#!/usr/bin/env bash
# desktop-session.sh [--notifications] [--] command [args...]
#
# Runs a command in a throw-away desktop session of its own: an Xvfb display (the first free
# display number, chosen by Xvfb itself), a private session bus started with dbus-run-session
# (no service activation, so nothing starts behind the test's back) and, with --notifications,
# dunst as the notification daemon on that bus. Everything started here is stopped by its
# process id when the command ends or the script is interrupted; a missing tool or a session
# that does not come up within its time is a failure with a message, never a hang.
set -euo pipefail

readonly START_TIMEOUT_TENTHS=100  # 10 s for each part of the session to come up

fail() {
  echo "desktop-session: $*" >&2
  exit 2
}

# await <pid> <command...>: succeeds once the command does; fails when the process <pid> has
# ended or the time is up.
await() {
  local pid=$1
  shift
  for _ in $(seq "$START_TIMEOUT_TENTHS"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---- The inner part, run by dbus-run-session on the new bus --------------------------------
if [ "${1:-}" = "--inner" ]; then
  shift
  notifications="$1"
  shift
  dunst_pid=""
  stop_dunst() {
    if [ -n "$dunst_pid" ]; then
      kill "$dunst_pid" 2>/dev/null || true
      wait "$dunst_pid" 2>/dev/null || true
    fi
  }
  trap stop_dunst EXIT
  trap 'exit 143' TERM INT
  if [ "$notifications" = "1" ]; then
    dunst -config /dev/null >"$DESKTOP_SESSION_DIR/dunst.log" 2>&1 &
    dunst_pid=$!
    notifications_owned() {
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
        grep -q "boolean true"
    }
    if ! await "$dunst_pid" notifications_owned; then
      cat "$DESKTOP_SESSION_DIR/dunst.log" >&2 || true
      fail "dunst did not take the notification service"
    fi
  fi
  set +e
  "$@"
  status=$?
  set -e
  exit "$status"
fi

# ---- The outer part ---------------------------------------------------------------------------
notifications=0
while [ $# -gt 0 ]; do
  case "$1" in
    --notifications) notifications=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || fail "no command given"

tools=(Xvfb dbus-run-session dbus-send)
[ "$notifications" = "1" ] && tools+=(dunst)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (scripts/install-deps.sh installs it)"
done

session_dir=$(mktemp -d "${TMPDIR:-/tmp}/brennix-desktop-XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$session_dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$session_dir/display" \
  >"$session_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
display_written() {
  display=$(tr -d '[:space:]' <"$session_dir/display")
  [ -n "$display" ]
}
if ! await "$xvfb_pid" display_written; then
  cat "$session_dir/xvfb.log" >&2 || true
  fail "Xvfb did not start"
fi

# A session bus that activates nothing: no service folders.
cat >"$session_dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$session_dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export DISPLAY=":$display"
export DESKTOP_SESSION_DIR="$session_dir"
export XDG_RUNTIME_DIR="$session_dir"
export NO_AT_BRIDGE=1  # no accessibility bus in this session
unset DBUS_SESSION_BUS_ADDRESS
set +e
dbus-run-session --config-file="$session_dir/session.conf" -- \
  "$0" --inner "$notifications" "$@"
status=$?
set -e
exit "$status"
