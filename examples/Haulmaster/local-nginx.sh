# Shell functions that run Debian's nginx on a free loopback port, serving
# a folder of files, for the demo and the speed benchmark. Source this file.

# Prints a TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx_start PREFIX [DIRECTIVE...]
# Serves PREFIX/www; each DIRECTIVE (e.g. "limit_rate 2m") goes into the
# server block, and NGINX_LISTEN (e.g. "ssl http2") behind the listen
# address. Sets NGINX_PORT and NGINX_PID.
nginx_start() {
  local prefix=$1
  shift
  mkdir -p "$prefix/www" "$prefix/logs" "$prefix/tmp"
  local attempt directive user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  for attempt in 1 2 3; do
    NGINX_PORT=$(free_port)
    {
      echo "$user_line"
      echo "daemon off; master_process on; worker_processes 2;"
      echo "pid $prefix/nginx.pid; error_log $prefix/logs/error.log warn;"
      echo "events { worker_connections 1024; }"
      echo "http {"
      echo "  access_log off; default_type application/octet-stream;"
      echo "  sendfile on; tcp_nopush on;"
      echo "  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy; fastcgi_temp_path tmp/fastcgi;"
      echo "  uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;"
      echo "  server {"
      echo "    listen 127.0.0.1:$NGINX_PORT${NGINX_LISTEN:+ $NGINX_LISTEN}; root $prefix/www;"
      for directive in "$@"; do echo "    $directive;"; done
      echo "  }"
      echo "}"
    } > "$prefix/nginx.conf"
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" &
    NGINX_PID=$!
    local tries
    for tries in $(seq 100); do
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      if (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then return 0; fi
      sleep 0.05
    done
    nginx_stop
  done
  echo "nginx did not start:" >&2
  cat "$prefix/logs/error.log" >&2
  return 1
}

nginx_stop() {
  if [[ -n ${NGINX_PID:-} ]]; then
    kill -TERM "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
