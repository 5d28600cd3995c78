#!/usr/bin/env bash
# Samba smbd for the SMB backend's tests.
#   samba.sh start <info-file>   two shares on 127.0.0.1:<port>: "private" (user and password)
#                                and "public" (guest access, no credentials)
#   samba.sh stop <info-file>
# Info keys: PORT, USER, PASSWORD, PRIVATE_DIR, PUBLIC_DIR (the shares' local folders), PID,
# STATE.
source "$(dirname "$0")/lib.sh"

start() {
  local info=$1
  stop_from_info "$info"
  mkdir -p "$(dirname "$info")"
  command -v smbd >/dev/null || die "smbd not installed (scripts/install-deps.sh)"
  local state user password
  state=$(new_state_dir samba)
  user=$(id -un)
  password=$(random_secret)
  mkdir -p "$state"/{private,public,run,lock,state,cache,priv,ncalrpc,log}
  chmod 0700 "$state/priv"
  # Guest access works as "nobody", which must be able to write there.
  chmod 0777 "$state/public"

  for attempt in 1 2 3 4 5; do
    local port
    port=$(free_port)
    cat >"$state/smb.conf" <<CONF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  pid directory = $state/run
  lock directory = $state/lock
  state directory = $state/state
  cache directory = $state/cache
  private dir = $state/priv
  ncalrpc dir = $state/ncalrpc
  log file = $state/log/log.%m
  log level = 1
  passdb backend = tdbsam:$state/priv/passdb.tdb
  map to guest = Bad User
  guest account = nobody
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB2_10
  usershare path =

[private]
  path = $state/private
  read only = no
  guest ok = no
  valid users = $user

[public]
  path = $state/public
  read only = no
  guest ok = yes
  force user = nobody
  # Guest sessions do not count as the owner of what they made; let everyone write.
  create mask = 0666
  force create mode = 0666
  directory mask = 0777
  force directory mode = 0777
CONF
    printf '%s\n%s\n' "$password" "$password" |
      smbpasswd -c "$state/smb.conf" -s -a "$user" >"$state/log/smbpasswd.out" 2>&1 ||
      die "smbpasswd failed: $(cat "$state/log/smbpasswd.out")"
    # smbd signals its whole process group on SIGTERM: give it a session of its own.
    setsid smbd --foreground --no-process-group --debug-stdout -s "$state/smb.conf" \
      </dev/null >"$state/log/smbd.out" 2>&1 &
    local pid=$!
    if wait_listening "$port" "$pid"; then
      cat >"$info" <<INFO
PORT=$port
USER=$user
PASSWORD=$password
PRIVATE_DIR=$state/private
PUBLIC_DIR=$state/public
PID=$pid
STATE=$state
INFO
      echo "smbd pid $pid on 127.0.0.1:$port"
      return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    echo "smbd did not come up (attempt $attempt):" >&2
    tail -n 20 "$state/log/smbd.out" >&2 || true
  done
  rm -rf "$state"
  die "smbd failed to start"
}

fixture_main "$@"
