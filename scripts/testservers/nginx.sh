#!/usr/bin/env bash
# nginx with the dav-ext module for the WebDAV backend's tests (Basic authentication, HTTP).
#   nginx.sh start <info-file> | nginx.sh stop <info-file>
# Info keys: URL, USER, PASSWORD, DAV_DIR, PID, STATE.
source "$(dirname "$0")/lib.sh"

start() {
  local info=$1
  stop_from_info "$info"
  mkdir -p "$(dirname "$info")"
  command -v nginx >/dev/null || die "nginx not installed (scripts/install-deps.sh)"
  local module=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
  [ -f "$module" ] || die "nginx dav-ext module missing (libnginx-mod-http-dav-ext)"
  local state user password run_user
  state=$(new_state_dir nginx)
  user=davuser
  password=$(random_secret)
  run_user=$(service_user)
  mkdir -p "$state"/{www/dav,tmp,log}
  htpasswd -b -c "$state/htpasswd" "$user" "$password" >/dev/null 2>&1
  chmod 0644 "$state/htpasswd"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$run_user" "$state/www" "$state/tmp"; fi

  for attempt in 1 2 3 4 5; do
    local port
    port=$(free_port)
    cat >"$state/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process on;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/log/error.log warn;
$( [ "$(id -u)" -eq 0 ] && printf 'user %s;\n' "$run_user" )
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$port;
    root $state/www;
    location /dav/ {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw group:rw all:r;
      auth_basic "brennix test";
      auth_basic_user_file $state/htpasswd;
    }
  }
}
CONF
    nginx -c "$state/nginx.conf" -p "$state" -e "$state/log/error.log" </dev/null \
      >"$state/log/stdout" 2>&1 &
    local pid=$!
    if wait_listening "$port" "$pid"; then
      cat >"$info" <<INFO
URL=http://127.0.0.1:$port/dav
USER=$user
PASSWORD=$password
DAV_DIR=$state/www/dav
PID=$pid
STATE=$state
INFO
      echo "nginx pid $pid on 127.0.0.1:$port"
      return 0
    fi
    abandon_attempt nginx "$attempt" "$pid" "$state/log/stdout" "$state/log/error.log"
  done
  rm -rf "$state"
  die "nginx failed to start"
}

fixture_main "$@"
