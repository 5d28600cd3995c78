#!/usr/bin/env bash
# A private OpenStack Swift with its S3 layer (s3api + tempauth, memcached for tokens) for the S3
# backend's tests against a real peer.
#   swift.sh start <info-file> | swift.sh stop <info-file>
# Info keys: ENDPOINT, ACCESS_KEY, SECRET_KEY, REGION, PID (its five processes), STATE.
#
# Listings page every 2 keys and multipart parts may be as small as 64 KiB, so that paging and
# multipart uploads are exercised with small data. Nothing listens beyond 127.0.0.1.
source "$(dirname "$0")/lib.sh"

start() {
  local info=$1
  stop_from_info "$info"
  mkdir -p "$(dirname "$info")"
  local tool
  for tool in swift-proxy-server swift-account-server swift-container-server swift-object-server \
    memcached; do
    command -v "$tool" >/dev/null || die "$tool not installed (scripts/install-deps.sh)"
  done
  local dir user region access_key secret_key
  dir=$(new_state_dir swift)
  mkdir -p "$dir/etc" "$dir/srv/d1" "$dir/log"
  user=$(id -un)
  region=us-east-1
  access_key=test:tester
  secret_key=testing

  # Five free ports on the loopback address.
  local p_proxy p_account p_container p_object p_memcache
  read -r p_proxy p_account p_container p_object p_memcache < <(/usr/bin/python3 - <<'EOF'
import socket
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
  )

  cat >"$dir/etc/swift.conf" <<EOF
[swift-hash]
swift_hash_path_suffix = brennix-test-suffix
swift_hash_path_prefix = brennix-test-prefix

[storage-policy:0]
name = Policy-0
default = yes
EOF

  common() {
    cat <<EOF
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $1
swift_dir = $dir/etc
devices = $dir/srv
mount_check = false
user = $user
workers = 0
log_name = $2
log_level = WARNING
EOF
  }

  local kind port_var
  for kind in account container object; do
    port_var="p_$kind"
    {
      common "${!port_var}" "$kind-server"
      cat <<EOF

[pipeline:main]
pipeline = $kind-server

[app:$kind-server]
use = egg:swift#$kind
EOF
    } >"$dir/etc/$kind-server.conf"
  done

  # The three one-device rings (what `swift-ring-builder X create 4 1 1; add
  # r1z1-127.0.0.1:PORT/d1 1; rebalance` makes), built in one Python process: nine runs of the
  # tool cost minutes of start-up on a loaded machine.
  /usr/bin/python3 - "$dir/etc" "$p_account" "$p_container" "$p_object" <<'EOF'
import os, sys
from swift.common.ring import RingBuilder
etc = sys.argv[1]
for kind, port in zip(("account", "container", "object"), sys.argv[2:]):
    builder = RingBuilder(4, 1, 1)
    builder.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "replication_ip": "127.0.0.1", "replication_port": int(port),
                     "device": "d1", "weight": 1})
    builder.rebalance()
    builder.save(os.path.join(etc, kind + ".builder"))
    builder.get_ring().save(os.path.join(etc, kind + ".ring.gz"))
EOF

  {
    common "$p_proxy" proxy-server
    cat <<EOF

[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server

[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true

[filter:s3api]
use = egg:swift#s3api
location = $region
max_bucket_listing = 2
min_segment_size = 65536

[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = $secret_key .admin

[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$p_memcache

[filter:catch_errors]
use = egg:swift#catch_errors

[filter:gatekeeper]
use = egg:swift#gatekeeper

[filter:healthcheck]
use = egg:swift#healthcheck

[filter:proxy-logging]
use = egg:swift#proxy_logging

[filter:listing_formats]
use = egg:swift#listing_formats

[filter:copy]
use = egg:swift#copy

[filter:slo]
use = egg:swift#slo

[filter:dlo]
use = egg:swift#dlo
EOF
  } >"$dir/etc/proxy-server.conf"

  local pids=()
  launch() {
    local name=$1
    shift
    "$@" </dev/null >"$dir/log/$name.log" 2>&1 &
    pids+=($!)
  }
  launch memcached memcached -l 127.0.0.1 -p "$p_memcache" -U 0 -u "$user"
  launch account swift-account-server "$dir/etc/account-server.conf"
  launch container swift-container-server "$dir/etc/container-server.conf"
  launch object swift-object-server "$dir/etc/object-server.conf"
  launch proxy swift-proxy-server "$dir/etc/proxy-server.conf"
  # Written at once, so that a stop finds every process even when the start fails below.
  printf 'PID=%s\nSTATE=%s\n' "${pids[*]}" "$dir" >"$info"

  # Up to two minutes for the servers to come up, by the clock: on a loaded machine each probe
  # below takes far longer than its pause.
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if curl -fsS "http://127.0.0.1:$p_proxy/healthcheck" >/dev/null 2>&1 &&
      (exec 3<>"/dev/tcp/127.0.0.1/$p_account") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$p_container") 2>/dev/null &&
      (exec 3<>"/dev/tcp/127.0.0.1/$p_object") 2>/dev/null; then
      cat >"$info" <<INFO
ENDPOINT=http://127.0.0.1:$p_proxy
ACCESS_KEY=$access_key
SECRET_KEY=$secret_key
REGION=$region
PID=${pids[*]}
STATE=$dir
INFO
      echo "swift s3 on http://127.0.0.1:$p_proxy"
      return 0
    fi
    sleep 0.1
  done
  echo "swift did not start; logs:" >&2
  tail -n 20 "$dir"/log/*.log >&2 || true
  stop_from_info "$info"
  die "swift failed to start"
}

fixture_main "$@"
