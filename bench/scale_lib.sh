# Helpers shared by the benchmarks (bench/run.sh, bench/scale_connections.sh,
# bench/scale_bodies.sh): logging, the servers' processes, CPU readings, start and stop by PID.
# Sourced, not run; the caller sets WORK, BIN and the arrays HTTP_PORT, TLS_PORT
# (name -> port) before calling start.
# shellcheck shell=bash

declare -A PID=()

log() { printf '[%s %(%H:%M:%S)T] %s\n' "${LOG_TAG:-bench}" -1 "$*" >&2; }
die() {
  log "error: $*"
  exit 1
}

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh bench)"
  done
}

# The PID and every descendant of it (nginx workers, h2o helpers, CGI programs).
tree_pids() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1" || true); do tree_pids "$p"; done
}

# utime + stime of a server's processes, in clock ticks (every thread of each process included).
cpu_ticks() {
  local total=0 p stat rest
  local -a f
  for p in $(tree_pids "$1"); do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    rest=${stat##*) } # fields from 3 on; the command name may hold spaces
    read -r -a f <<<"$rest"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
# shellcheck disable=SC2034 # used by the scripts that source this file
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# Stops every server this script started: TERM, up to 5 s of grace, then KILL.
stop_all() {
  local name p
  for name in "${!PID[@]}"; do
    kill -TERM "${PID[$name]}" 2>/dev/null || true
  done
  for name in "${!PID[@]}"; do
    p=${PID[$name]}
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    unset "PID[$name]"
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_ready() { # name url...
  local name=$1 url
  shift
  for url in "$@"; do
    for _ in $(seq 100); do
      curl -sk -o /dev/null --max-time 1 "$url" && continue 2
      kill -0 "${PID[$name]}" 2>/dev/null || die "$name exited; see $WORK/logs/$name.log"
      sleep 0.1
    done
    die "$name does not answer $url"
  done
}

# Starts one server in the foreground (ours, nginx, h2o or lighttpd) on the configuration that the caller
# wrote under $WORK, after checking that its ports are free, and waits until it answers.
start() { # name
  local name=$1 log=$WORK/logs/$1.log port
  for port in ${HTTP_PORT[$name]} ${TLS_PORT[$name]:-}; do
    port_free "$port" || die "port $port is in use"
  done
  case $name in
    ours)
      (cd "$WORK/root" && VORNA_DIR=$WORK/root/ VORNA_HTTP_PORT=${HTTP_PORT[ours]} \
        VORNA_HTTPS_PORT=${TLS_PORT[ours]} exec "$BIN") >>"$log" 2>&1 &
      ;;
    nginx) nginx -e "$WORK/logs/nginx-error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >>"$log" 2>&1 & ;;
    h2o) h2o -c "$WORK/h2o.conf" >>"$log" 2>&1 & ;;
    lighttpd) lighttpd -D -f "$WORK/lighttpd.conf" >>"$log" 2>&1 & ;;
    *) die "unknown server $name" ;;
  esac
  PID[$name]=$!
  local urls=("http://localhost:${HTTP_PORT[$name]}/1k.txt")
  [ -n "${TLS_PORT[$name]:-}" ] && urls+=("https://localhost:${TLS_PORT[$name]}/1k.txt")
  wait_ready "$name" "${urls[@]}"
}

# Our start directory: the host localhost (plain HTTP served) with its subdomain tls (HTTPS on,
# which loads the one certificate), the CGI programs given as "extension program" pairs for
# localhost's "?" section, and the server settings of OURS_SETTINGS: by default those of
# bench/run.sh, the loosest rate control the settings allow and IT 5m.
OURS_SETTINGS_RUN='"CIL":"100","CIS":"5000","CII":"50000","IT":"5m"'
write_ours_config() { # extension program ...
  local programs="" sep=""
  while [ $# -ge 2 ]; do
    programs+="$sep\"$1\":\"$2\""
    sep=,
    shift 2
  done
  mkdir -p "$WORK/root/localhost/@" "$WORK/root/localhost/tls/@"
  cp "$WORK/cert.pem" "$WORK/root/localhost/tls/fullchain.pem"
  cp "$WORK/key.pem" "$WORK/root/localhost/tls/privkey.pem"
  cat >"$WORK/root/vorna.config" <<EOF
{"localhost":{"":{"?":{$programs}},"tls":{"!":{"S":"1"}}},".":{${OURS_SETTINGS:-$OURS_SETTINGS_RUN}}}
EOF
}

# A self-signed ECDSA P-256 certificate for localhost: $WORK/cert.pem, $WORK/key.pem.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
}

# Our server never denied anything: no denial line in its log and no denial file.
ours_denial_lines() {
  local n=0
  [ -e "$WORK/root/vorna.denials" ] && n=$(wc -l <"$WORK/root/vorna.denials")
  echo $((n + $(grep -c -e "IP denied" -e "IP deny" "$WORK/logs/ours.log" || true)))
}

machine_line() {
  echo "$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"
}

# An h2load timing script into `file`: each of `connections` keep-alive connections asks `port`
# for /1k.txt once every connections / RATE seconds for SECS seconds (RATE and SECS are the
# caller's), so that together they make RATE requests per second.
timing_script() { # connections port file
  python3 - "$1" "$2" "$RATE" "$SECS" >"$3" <<'EOF'
import sys
conns, port, rate, secs = (int(a) for a in sys.argv[1:])
step = conns * 1000.0 / rate  # milliseconds between two requests of one connection
for i in range(max(1, round(secs * 1000 / step))):
    print(f"{i * step:.3f}\thttp://localhost:{port}/1k.txt")
EOF
}

# The configurations of nginx ($WORK/nginx/nginx.conf) and h2o ($WORK/h2o.conf) serving `docs`
# on their HTTP_PORT and, when they have one, their TLS_PORT (HTTP/2 there) with
# $WORK/cert.pem and $WORK/key.pem: 2 workers or threads, no access log, keep-alive 300 s.
write_reference_configs() { # docs
  local docs=$1 nginx_tls="" h2o_tls=""
  if [ -n "${TLS_PORT[nginx]:-}" ]; then
    nginx_tls="listen 127.0.0.1:${TLS_PORT[nginx]} ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;"
  fi
  if [ -n "${TLS_PORT[h2o]:-}" ]; then
    h2o_tls="listen:
  host: 127.0.0.1
  port: ${TLS_PORT[h2o]}
  ssl:
    certificate-file: $WORK/cert.pem
    key-file: $WORK/key.pem
    ocsp-update-interval: 0"
  fi
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 20000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/logs/nginx-error.log;
daemon off;
events { worker_connections 12000; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:${HTTP_PORT[nginx]};
    $nginx_tls
    server_name localhost;
    root $docs;
  }
}
EOF
  cat >"$WORK/h2o.conf" <<EOF
num-threads: 2
user: root
max-connections: 20000
http1-request-timeout: 300
http2-idle-timeout: 300
pid-file: $WORK/h2o.pid
error-log: $WORK/logs/h2o-error.log
listen:
  host: 127.0.0.1
  port: ${HTTP_PORT[h2o]}
$h2o_tls
hosts:
  "localhost":
    paths:
      /:
        file.dir: $docs
EOF
}
