# Shared helpers of the test-server fixtures. Every server runs as plain processes on 127.0.0.1
# with its own configuration and state in a fresh temporary directory, and is stopped by process
# id. Each script is called as `<server>.sh start|stop <info-file>`; CTest passes
# <build>/testservers/<server>.info, and the tests read that file (KEY=VALUE lines) through
# testutil::FindTestServer, which looks in $BRENNIX_TESTSERVERS_DIR.
set -euo pipefail

die() { echo "$*" >&2; exit 1; }

# A port that nothing listens on right now (a start that loses the race retries with another).
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( (RANDOM % 30000) + 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  die "no free port found"
}

# Waits until something accepts connections on the port, or the process is gone.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 1 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A throw-away password for the test account of one server run.
random_secret() { head -c 18 /dev/urandom | base64 | tr -d '/+=' ; }

# Reads KEY from the info file.
info_get() { sed -n "s/^$2=//p" "$1" | head -n1; }

# The account the servers hand file access to when started as root (they refuse to serve as
# root); the state directory is made reachable for it.
service_user() {
  if [ "$(id -u)" -eq 0 ]; then
    if id www-data >/dev/null 2>&1; then echo www-data; else echo nobody; fi
  else
    id -un
  fi
}

# Stops the processes recorded in the info file (PID: one or several ids, space-separated) and
# removes its state.
stop_from_info() {
  local info=$1
  [ -f "$info" ] || return 0
  local pids state pid alive
  pids=$(info_get "$info" PID)
  state=$(info_get "$info" STATE)
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    alive=0
    for pid in $pids; do
      if kill -0 "$pid" 2>/dev/null; then alive=1; fi
    done
    [ "$alive" -eq 1 ] || break
    sleep 0.1
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  case "$state" in
    /tmp/bnx-*) rm -rf "$state" ;;
  esac
  rm -f "$info"
}

new_state_dir() {
  local d
  d=$(mktemp -d "/tmp/bnx-$1.XXXXXX")
  chmod 0755 "$d"
  echo "$d"
}

# A throw-away CA and a server certificate for 127.0.0.1 and localhost, valid for two days:
# writes ca.pem, server.pem and server.key into the directory.
make_test_certs() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=brennix test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" >/dev/null 2>&1
  chmod 0644 "$dir/server.key"
}

# Ends a start attempt whose server did not come up: stops it and shows the end of its logs.
#   abandon_attempt <name> <attempt> <pid> <log file>...
abandon_attempt() {
  local name=$1 attempt=$2 pid=$3
  shift 3
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$name did not come up (attempt $attempt):" >&2
  tail -n 20 "$@" >&2 || true
}

# The command line of every fixture script: start|stop <info-file>, start being the script's own.
fixture_main() {
  case "${1:-}" in
    start) start "${2:?info file}" ;;
    stop) stop_from_info "${2:?info file}" ;;
    *) die "usage: $0 start|stop <info-file>" ;;
  esac
}
