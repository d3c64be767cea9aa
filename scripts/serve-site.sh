# Serves a folder over HTTP from nginx on a free port of 127.0.0.1, for the
# demo and the benchmarks. Source this file, then:
#
#   serve_site SITE STATE READY [ACCESS_LOG]
#
# SITE is the folder served, STATE a folder for nginx's own files, READY a
# file in SITE: nginx counts as up once it serves that file unchanged (and
# not another server that holds the port). ACCESS_LOG, when given, is where
# nginx logs each request. Sets site_port and site_pid; returns 1 when no
# port worked, with nginx's log in STATE/error.log. stop_site ends it.

site_pid=""
site_port=""

# One try on one port: 0 once up, 1 when nginx ended or did not answer.
serve_site_on() {
  local site=$1 state=$2 ready=$3 log=$4 port=$5
  mkdir -p "$state"
  {
    if [ "$(id -u)" -eq 0 ]; then echo "user root root;"; fi
    cat <<CONF
worker_processes 2;
pid $state/nginx.pid;
error_log $state/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log ${log:-off};
  sendfile on;
  client_body_temp_path $state/body;
  proxy_temp_path $state/proxy;
  fastcgi_temp_path $state/fastcgi;
  uwsgi_temp_path $state/uwsgi;
  scgi_temp_path $state/scgi;
  server {
    listen 127.0.0.1:$port;
    root $site;
  }
}
CONF
  } >"$state/nginx.conf"
  /usr/sbin/nginx -p "$state/" -e "$state/error.log" -c "$state/nginx.conf" \
    -g "daemon off;" 2>>"$state/error.log" &
  site_pid=$!
  local i
  for i in $(seq 1 50); do
    if ! kill -0 "$site_pid" 2>/dev/null; then break; fi
    if curl -sf "http://127.0.0.1:$port/$ready" 2>/dev/null | cmp -s - "$site/$ready"; then
      site_port=$port
      return 0
    fi
    sleep 0.1
  done
  stop_site
  return 1
}

serve_site() {
  local attempt
  for attempt in $(seq 1 20); do
    if serve_site_on "$1" "$2" "$3" "${4:-}" $((20000 + RANDOM % 40000)); then return 0; fi
  done
  return 1
}

stop_site() {
  if [ -n "$site_pid" ]; then
    kill "$site_pid" 2>/dev/null || true
    wait "$site_pid" 2>/dev/null || true
  fi
  site_pid=""
}
