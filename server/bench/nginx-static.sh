# Sourced by the benchmarks that compare zelvo-server with nginx serving the
# same file: `start_static_nginx WORK PORT ROOT WORKERS PROBE [LOG]` starts
# nginx on 127.0.0.1:PORT serving ROOT, adds its pid to the caller's `pids`,
# and waits (bounded) until PROBE (a file under ROOT) answers. LOG "on"
# writes an access log line per request to WORK/nginx/logs/access.log, as
# zelvo-server does by default; otherwise nginx logs nothing.
start_static_nginx() {
  local work="$1" port="$2" root="$3" workers="$4" probe="$5" access="access_log off;"
  [ "${6:-}" = on ] && access="access_log $work/nginx/logs/access.log;"
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  $access
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/$probe" && break; sleep 0.05; done
}
