#!/usr/bin/env bash
# Apache 2.4 with mod_dav/mod_dav_fs for the WebDAV backend's tests: Basic authentication over
# HTTP and over HTTPS (certificate from a throw-away CA).
#   apache.sh start <info-file> | apache.sh stop <info-file>
# Info keys: URL (http base of the DAV tree), HTTPS_URL, CA_FILE, USER, PASSWORD, DAV_DIR (the
# tree's local folder), PID, STATE.
source "$(dirname "$0")/lib.sh"

start() {
  local info=$1
  stop_from_info "$info"
  mkdir -p "$(dirname "$info")"
  command -v apache2 >/dev/null || die "apache2 not installed (scripts/install-deps.sh)"
  local state user password run_user mods
  state=$(new_state_dir apache)
  user=davuser
  password=$(random_secret)
  run_user=$(service_user)
  mods=/usr/lib/apache2/modules
  mkdir -p "$state"/{www/dav,lock,log,tls}
  make_test_certs "$state/tls"
  htpasswd -b -c "$state/htpasswd" "$user" "$password" >/dev/null 2>&1
  chmod 0644 "$state/htpasswd"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$run_user" "$state/www" "$state/lock"; fi

  for attempt in 1 2 3 4 5; do
    local port tls_port
    port=$(free_port)
    tls_port=$(free_port)
    [ "$port" != "$tls_port" ] || continue
    cat >"$state/httpd.conf" <<CONF
ServerRoot $state
ServerName 127.0.0.1
PidFile $state/httpd.pid
ErrorLog $state/log/error.log
LogLevel warn
Listen 127.0.0.1:$port
Listen 127.0.0.1:$tls_port
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
LoadModule socache_shmcb_module $mods/mod_socache_shmcb.so
LoadModule ssl_module $mods/mod_ssl.so
$( [ "$(id -u)" -eq 0 ] && printf 'User %s\nGroup %s\n' "$run_user" "$(id -gn "$run_user")" )
Mutex file:$state/lock
SSLSessionCache none
DocumentRoot $state/www
DavLockDB $state/lock/davlock
LimitRequestBody 0
<Directory />
  Require all denied
</Directory>
<Directory $state/www/dav>
  Dav On
  AuthType Basic
  AuthName "brennix test"
  AuthUserFile $state/htpasswd
  Require valid-user
</Directory>
<VirtualHost 127.0.0.1:$tls_port>
  SSLEngine on
  SSLCertificateFile $state/tls/server.pem
  SSLCertificateKeyFile $state/tls/server.key
</VirtualHost>
CONF
    apache2 -f "$state/httpd.conf" -DFOREGROUND </dev/null >"$state/log/stdout" 2>&1 &
    local pid=$!
    if wait_listening "$port" "$pid" && wait_listening "$tls_port" "$pid"; then
      cat >"$info" <<INFO
URL=http://127.0.0.1:$port/dav
HTTPS_URL=https://127.0.0.1:$tls_port/dav
CA_FILE=$state/tls/ca.pem
USER=$user
PASSWORD=$password
DAV_DIR=$state/www/dav
PID=$pid
STATE=$state
INFO
      echo "apache2 pid $pid on 127.0.0.1:$port (https $tls_port)"
      return 0
    fi
    abandon_attempt apache2 "$attempt" "$pid" "$state/log/stdout" "$state/log/error.log"
  done
  rm -rf "$state"
  die "apache2 failed to start"
}

fixture_main "$@"
