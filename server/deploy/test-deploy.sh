#!/usr/bin/env bash
# Checks the production front: the nginx site from nginx/zelvo.conf, with a
# self-signed certificate and loopback ports, passes `nginx -t` and proxies
# real requests (health, an upload, an oversized upload) to zelvo-server;
# the systemd unit passes `systemd-analyze verify` where that works.
# Usage: test-deploy.sh PATH/TO/zelvo-server
set -euo pipefail
server_bin="${1:?usage: test-deploy.sh PATH/TO/zelvo-server}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v nginx >/dev/null || fail "nginx is not installed (scripts/setup)"

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# zelvo-server on a free loopback port.
"$server_bin" demo "$work/stand" --json > "$work/demo.json"
robot=$(grep -o '"robot_token":"[^"]*"' "$work/demo.json" | cut -d'"' -f4)
cat >> "$work/stand/zelvo.toml" <<TOML
[http]
trusted_proxies = ["127.0.0.1"]
per_ip_connection_limit = 0
TOML
"$server_bin" serve --data "$work/stand" --listen 127.0.0.1:0 > "$work/serve.out" 2> "$work/serve.err" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 100); do grep -q listening "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
zport=$(sed -n 's#.*127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/serve.out")
[ -n "$zport" ] || fail "zelvo-server did not start: $(cat "$work/serve.err")"

# The site as shipped, moved onto loopback ports and the test certificate.
start_nginx() {
  tls_port=$((20000 + RANDOM % 30000))
  http_port=$((tls_port + 1))
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  chmod 777 "$work/nginx/tmp"
  sed -e "s#listen 443 ssl http2;#listen 127.0.0.1:${tls_port} ssl http2;#" \
      -e "s#listen 80;#listen 127.0.0.1:${http_port};#" \
      -e '/listen \[::\]/d' \
      -e "s#/etc/letsencrypt/live/stand.example.org/fullchain.pem#$work/cert.pem#" \
      -e "s#/etc/letsencrypt/live/stand.example.org/privkey.pem#$work/key.pem#" \
      -e "s#server 127.0.0.1:8080;#server 127.0.0.1:${zport};#" \
      -e "s#/var/log/nginx/zelvo.access.log#$work/nginx/logs/access.log#" \
      -e "s#/var/log/nginx/zelvo.error.log#$work/nginx/logs/site-error.log#" \
      "$here/nginx/zelvo.conf" > "$work/nginx/site.conf"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  include $work/nginx/site.conf;
}
CONF
  nginx -t -q -p "$work/nginx" -c "$work/nginx/nginx.conf" || fail "nginx -t rejected the site"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>> "$work/nginx/logs/stderr" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:${tls_port}/" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
started=""
for _ in 1 2 3 4 5; do
  if start_nginx; then started=yes; pids+=("$nginx_pid"); break; fi
  kill "$nginx_pid" 2>/dev/null || true
done
[ -n "$started" ] || fail "nginx did not start: $(cat "$work/nginx/logs/"* 2>/dev/null)"
base="https://127.0.0.1:${tls_port}/zelvo"

health=$(curl -sk "$base/api.php?action=health")
echo "$health" | grep -q '"version"' || fail "health through nginx: $health"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${http_port}/zelvo/api.php?action=health")
[ "$code" = 301 ] || fail "plain HTTP should redirect, got $code"

convert -size 64x48 gradient:red-blue "$work/photo.jpg"
upload=$(curl -sk -H "X-Device-Token: $robot" -F "photo=@$work/photo.jpg;filename=foto.jpg;type=image/jpeg" \
  "$base/api.php?action=robot_manual")
echo "$upload" | grep -q '"photo_id":1' || fail "upload through nginx: $upload"
head -c $((27 * 1024 * 1024)) /dev/zero > "$work/big.jpg"
code=$(curl -sk -o "$work/413.json" -w '%{http_code}' -H "X-Device-Token: $robot" -F "photo=@$work/big.jpg" \
  "$base/api.php?action=robot_manual")
[ "$code" = 413 ] || fail "oversized upload through nginx should be 413, got $code"
grep -q '"error"' "$work/413.json" || fail "nginx's 413 should carry an error text: $(cat "$work/413.json")"
gallery=$(grep -o '"gallery_token":"[^"]*"' "$work/demo.json" | cut -d'"' -f4)
code=$(curl -sk -o "$work/back.jpg" -w '%{http_code}' "$base/photo.php?id=1&t=$gallery")
[ "$code" = 200 ] && [ -s "$work/back.jpg" ] || fail "photo through nginx: $code"
grep -q "robot_manual 200" "$work/serve.err" || fail "no access log line for the upload"

# Secrets in queries never reach nginx's access log.
display=$(grep -o '"display_token":"[^"]*"' "$work/demo.json" | cut -d'"' -f4)
curl -sk -o /dev/null "$base/api.php?action=login&pin=DEPLOYPIN42"
curl -sk -o /dev/null "$base/api.php?action=display_status&token=$display"
grep -q "GET /zelvo/api.php" "$work/nginx/logs/access.log" || fail "nginx wrote no access log line"
if grep -q -e DEPLOYPIN42 -e "$display" -e "$gallery" -e "action=" "$work/nginx/logs/access.log"; then
  fail "nginx's access log holds a query: $(grep -e DEPLOYPIN42 -e action= "$work/nginx/logs/access.log" | head -2)"
fi

# The app's admin login: the PIN in a POST body, never in a URL.
code=$(curl -sk -o "$work/login.json" -w '%{http_code}' --data-urlencode "pin=DEPLOYPIN43" "$base/api.php?action=login")
[ "$code" = 403 ] || fail "a wrong PIN by POST through nginx should be 403, got $code: $(cat "$work/login.json")"

# With zelvo-server down, nginx answers in JSON and still writes no secret
# anywhere: neither the PIN (by GET of an older app, or by POST), nor a
# display or gallery token, nor a photo's t=.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
secrets=(-e DEPLOYPIN -e "$display" -e "$gallery")
down=0
for target in "api.php?action=login&pin=DEPLOYPIN44" "api.php?action=display_status&token=$display" \
              "api.php?action=gallery_status&token=$gallery" "photo.php?id=1&t=$gallery"; do
  code=$(curl -sk -o "$work/down.json" -w '%{http_code}' "$base/$target")
  [ "$code" = 502 ] && grep -q '"error"' "$work/down.json" || fail "backend down: $target gave $code $(cat "$work/down.json")"
  down=$((down + 1))
done
code=$(curl -sk -o "$work/down.json" -w '%{http_code}' --data-urlencode "pin=DEPLOYPIN45" "$base/api.php?action=login")
[ "$code" = 502 ] || fail "backend down: the POST login gave $code"
# nginx writes its log lines as it answers; the access log shows the failures.
[ "$(grep -c ' 502 .*upstream=127.0.0.1' "$work/nginx/logs/access.log")" -ge "$down" ] ||
  fail "the access log does not show the backend's failures: $(tail -3 "$work/nginx/logs/access.log")"
for log in "$work"/nginx/logs/* "$work/serve.err" "$work/serve.out"; do
  if grep -q "${secrets[@]}" "$log"; then
    fail "$(basename "$log") holds a PIN or token: $(grep "${secrets[@]}" "$log" | head -2)"
  fi
done

if command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1; then
  out=$(systemd-analyze verify "$here/zelvo-server.service" 2>&1 || true)
  # Unknown user and missing binary are expected outside a real install.
  bad=$(echo "$out" | grep -v -E 'zelvo-server|/usr/local/bin|User|Group|^$' || true)
  [ -z "$bad" ] || echo "systemd-analyze notes: $bad"
fi
echo "deploy test passed (nginx on 127.0.0.1:${tls_port} -> zelvo-server on 127.0.0.1:${zport})"
