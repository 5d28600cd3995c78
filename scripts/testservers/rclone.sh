#!/usr/bin/env bash
# rclone serve webdav over a local folder for the WebDAV backend's tests (Basic authentication,
# HTTP).
#   rclone.sh start <info-file> | rclone.sh stop <info-file>
# Info keys: URL, USER, PASSWORD, DAV_DIR, PID, STATE.
source "$(dirname "$0")/lib.sh"

start() {
  local info=$1
  stop_from_info "$info"
  mkdir -p "$(dirname "$info")"
  command -v rclone >/dev/null || die "rclone not installed (scripts/install-deps.sh)"
  local state user password
  state=$(new_state_dir rclone)
  user=davuser
  password=$(random_secret)
  mkdir -p "$state"/{dav,cache,log}
  : >"$state/rclone.conf"

  for attempt in 1 2 3 4 5; do
    local port
    port=$(free_port)
    rclone serve webdav "$state/dav" --addr "127.0.0.1:$port" --user "$user" --pass "$password" \
      --config "$state/rclone.conf" --cache-dir "$state/cache" --dir-cache-time 0s --log-file "$state/log/rclone.log" \
      </dev/null >"$state/log/stdout" 2>&1 &
    local pid=$!
    if wait_listening "$port" "$pid"; then
      cat >"$info" <<INFO
URL=http://127.0.0.1:$port
USER=$user
PASSWORD=$password
DAV_DIR=$state/dav
PID=$pid
STATE=$state
INFO
      echo "rclone pid $pid on 127.0.0.1:$port"
      return 0
    fi
    abandon_attempt rclone "$attempt" "$pid" "$state/log/stdout" "$state/log/rclone.log"
  done
  rm -rf "$state"
  die "rclone failed to start"
}

fixture_main "$@"
