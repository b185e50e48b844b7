#!/usr/bin/env bash
# Side-by-side benchmark of our server, nginx and h2o (and lighttpd for CGI) on one content tree.
# Each round starts every server afresh, then runs each load against each server in turn; the
# order of the servers rotates from round to round. Medians over the rounds and the ratios are
# printed by bench/report.py, which also refreshes the table in bench/README.md and the plot.
#
# Usage: bench/run.sh            (make bench builds the release binary first)
# Knobs: BENCH_ROUNDS (3), BENCH_SECONDS (10, length of the timed loads), BENCH_RATE (10000,
#        requests per second of the fixed-rate load), BENCH_IDLE (10000 idle connections),
#        VORNA_BIN (build/release/vorna), BENCH_NO_README=1 to leave bench/README.md alone.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/scale_lib.sh
source "$HERE/scale_lib.sh"
TOP=$(cd "$HERE/.." && pwd)
BIN=${VORNA_BIN:-$TOP/build/release/vorna}
WORK=$TOP/build/bench
ROUNDS=${BENCH_ROUNDS:-3}
SECS=${BENCH_SECONDS:-10}
RATE=${BENCH_RATE:-10000}
IDLE=${BENCH_IDLE:-10000}

# Ports on loopback: plain / TLS.
declare -A HTTP_PORT=([ours]=18080 [nginx]=18081 [h2o]=18082 [lighttpd]=18083)
declare -A TLS_PORT=([ours]=18443 [nginx]=18444 [h2o]=18445)

[ -x "$BIN" ] || die "no server binary at $BIN (run make build)"
need_tools h2load nginx h2o lighttpd gnuplot curl openssl cc python3 pgrep

# --- processes --------------------------------------------------------------------------------

# Resident memory of a server's processes, in KiB.
rss_kib() {
  local total=0 p v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

trap stop_all EXIT
trap 'exit 130' INT TERM

# --- content tree and configurations ----------------------------------------------------------

prepare() {
  rm -rf "$WORK"
  mkdir -p "$WORK/logs" "$WORK/nginx" "$WORK/root/localhost/@" "$WORK/root/localhost/tls/@"
  local docs=$WORK/root/localhost/@
  head -c 768 /dev/urandom | base64 -w 0 >"$docs/1k.txt"
  head -c 76800 /dev/urandom | base64 -w 0 >"$docs/100k.txt"
  head -c 67108864 /dev/urandom >"$docs/64m.bin"
  cc -O2 -o "$WORK/cgi-hello" "$HERE/tools/cgi_hello.c"
  cc -O2 -o "$WORK/idle-clients" "$HERE/tools/idle_clients.c"
  : >"$docs/hello.cgi"  # the program is the host's preprocessor for .cgi; the file only names it
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
  # Our server loads a certificate for a host whose HTTPS option is on; that host (tls.localhost)
  # holds the only certificate, which the TLS listener then presents for every server name.
  # The benchmarked host, localhost, keeps HTTPS redirection off so plain requests are served.
  cp "$WORK/cert.pem" "$WORK/root/localhost/tls/fullchain.pem"
  cp "$WORK/key.pem" "$WORK/root/localhost/tls/privkey.pem"
  # The loosest rate control the settings allow: windows of 1 s (CIL 100), one interval of 50 s
  # (CIS 5000) with 50,000 connection events (CII). Idle keep-alive connections last 5 minutes.
  cat >"$WORK/root/vorna.config" <<EOF
{"localhost":{"":{"?":{"cgi":"$WORK/cgi-hello"}},"tls":{"!":{"S":"1"}}},".":{"CIL":"100","CIS":"5000","CII":"50000","IT":"5m"}}
EOF

  write_reference_configs "$docs"

  cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$docs"
server.bind = "127.0.0.1"
server.port = ${HTTP_PORT[lighttpd]}
server.pid-file = "$WORK/lighttpd.pid"
server.errorlog = "$WORK/logs/lighttpd-error.log"
server.modules = ("mod_cgi")
server.network-backend = "sendfile"
server.max-keep-alive-requests = 1000000
cgi.assign = (".cgi" => "$WORK/cgi-hello")
mimetype.assign = (".txt" => "text/plain")
EOF
}

# --- loads ------------------------------------------------------------------------------------

RESULTS=$WORK/results.tsv

record() {  # round load server metric value
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"
}

# Runs h2load (bounded in time) against a server, measuring the server's CPU across the run, and
# records requests per second, CPU microseconds per request, bytes per second and answer counts.
h2load_run() {  # round load server bound-seconds h2load-args...
  local round=$1 load=$2 name=$3 bound=$4
  shift 4
  local out=$WORK/logs/$load-$name-$round.txt c0 c1 t0 t1
  c0=$(cpu_ticks "${PID[$name]}")
  t0=$(date +%s.%N)
  timeout -k 5 "$bound" h2load "$@" >"$out" 2>&1 || log "h2load ended with status $? ($load $name)"
  t1=$(date +%s.%N)
  c1=$(cpu_ticks "${PID[$name]}")
  python3 - "$out" "$round" "$load" "$name" "$((c1 - c0))" "$TICK_US" "$t0" "$t1" >>"$RESULTS" <<'EOF'
import re, sys
path, rnd, load, name, ticks, tick_us, t0, t1 = sys.argv[1:]
text = open(path).read()
def grab(pattern, cast=float):
    m = re.search(pattern, text)
    return cast(m.group(1)) if m else None
secs = grab(r"finished in ([\d.]+)(?:s|ms)")
if secs is not None and re.search(r"finished in [\d.]+ms", text):
    secs /= 1000
done = grab(r"requests: \d+ total, \d+ started, (\d+) done", int)
ok = grab(r"(\d+) succeeded", int)
codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
traffic = grab(r"traffic: \S+ \((\d+)\) total", int)
rows = []
if not secs or not done:
    rows.append(("broken", 1))
else:
    rows += [("rps", done / secs), ("cpu_us", int(ticks) * int(tick_us) / done),
             ("failed", done - (ok or 0))]
    if traffic is not None:
        rows.append(("mbps", traffic / secs / 1e6))
    if codes:
        rows += [("non2xx", int(codes.group(2)) + int(codes.group(3)) + int(codes.group(4))),
                 ("c4xx", int(codes.group(3)))]
for metric, value in rows:
    print(f"{rnd}\t{load}\t{name}\t{metric}\t{value}")
EOF
}

idle_run() {  # round server
  local round=$1 name=$2 before during ready alive
  before=$(rss_kib "${PID[$name]}")
  coproc IDLER { exec "$WORK/idle-clients" "${HTTP_PORT[$name]}" "$IDLE" /1k.txt localhost; }
  if ! read -r -t 90 -u "${IDLER[0]}" ready; then
    log "idle clients gave no answer ($name)"
    record "$round" idle "$name" broken 1
    kill "$IDLER_PID" 2>/dev/null || true
    wait "$IDLER_PID" 2>/dev/null || true
    return
  fi
  sleep 1
  during=$(rss_kib "${PID[$name]}")
  echo go >&"${IDLER[1]}"
  read -r -t 30 -u "${IDLER[0]}" alive || alive="alive 0"
  wait "$IDLER_PID" 2>/dev/null || true
  log "idle $name: $ready, $alive, RSS ${before} -> ${during} KiB"
  local n=${alive#alive }
  if [ "$n" -gt 0 ]; then
    record "$round" idle "$name" bytes_per_conn $(((during - before) * 1024 / n))
  fi
  record "$round" idle "$name" failed $((IDLE - n))
}

# --- the run ----------------------------------------------------------------------------------

ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge $((IDLE + 1000)) ] || die "open-file limit $(ulimit -n) is below $((IDLE + 1000))"

log "preparing $WORK"
prepare
: >"$RESULTS"
# Fixed request rate over HTTP/1.1 keep-alive: 50 connections together asking RATE requests a
# second for SECS seconds (h2load starts each connection's schedule when it connects and waits
# for an answer before the next request, so the achieved rate comes out a little lower, about
# 9,000 per second, and is reported with the table).
for port in "${HTTP_PORT[@]}"; do timing_script 50 "$port" "$WORK/timing-$port.txt"; done
START=$(date +%s)

# Every TLS load offers one suite, so that all servers negotiate the same TLS 1.3 parameters
# (AES-128-GCM, X25519, the ECDSA P-256 certificate) whatever their own preference order.
TLS=(--tls13-ciphers=TLS_AES_128_GCM_SHA256)

servers=(ours nginx h2o)
for round in $(seq "$ROUNDS"); do
  # Rotate the order so that no server always runs first or last.
  k=$(((round - 1) % 3))
  order=("${servers[@]:k}" "${servers[@]:0:k}")
  log "round $round of $ROUNDS: ${order[*]}"
  for name in "${servers[@]}" lighttpd; do start "$name"; done

  for name in "${order[@]}"; do idle_run "$round" "$name"; done
  for name in "${order[@]}"; do
    h2load_run "$round" h1rate "$name" $((SECS + 30)) --h1 -c 50 -t 1 \
      --timing-script-file="$WORK/timing-${HTTP_PORT[$name]}.txt"
  done
  for name in "${order[@]}"; do
    h2load_run "$round" h2 "$name" $((SECS + 20)) "${TLS[@]}" -c 4 -m 32 -t 1 -D "$SECS" \
      "https://localhost:${TLS_PORT[$name]}/1k.txt"
  done
  for name in "${order[@]}"; do
    h2load_run "$round" big "$name" $((SECS + 20)) --h1 -c 1 -t 1 -D $((SECS / 2)) \
      "http://localhost:${HTTP_PORT[$name]}/64m.bin"
  done
  for name in "${order[@]}"; do
    h2load_run "$round" bigtls "$name" $((SECS + 20)) "${TLS[@]}" -c 1 -t 1 -D $((SECS / 2)) \
      "https://localhost:${TLS_PORT[$name]}/64m.bin"
  done
  for name in "${order[@]}"; do
    # One request per connection: the server closes after each answer and h2load reconnects
    # with a new full handshake (it keeps no TLS sessions).
    h2load_run "$round" handshake "$name" $((SECS * 4)) "${TLS[@]}" --h1 -H "Connection: close" -c 16 -t 1 \
      -n $((SECS * 500)) "https://localhost:${TLS_PORT[$name]}/1k.txt"
  done
  for name in ours lighttpd; do
    h2load_run "$round" cgi "$name" $((SECS + 20)) --h1 -c 8 -t 1 -D $((SECS / 2)) \
      "http://localhost:${HTTP_PORT[$name]}/hello.cgi"
  done
  stop_all
done

# Our server must never have denied the load (a 429 answer or a denial line).
denials=0
if [ -e "$WORK/root/vorna.denials" ] || grep -q "IP denied" "$WORK/logs/ours.log"; then denials=1; fi
record all check ours denials "$denials"

log "loads took $(($(date +%s) - START)) s"
args=("$RESULTS" --machine "$(machine_line)")
versions="$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(h2o --version | head -1), $(lighttpd -v | head -1 | cut -d' ' -f1), $(h2load --version | head -1)"
args+=(--versions "$versions" --plot "$HERE/ratios.png")
[ "${BENCH_NO_README:-}" = 1 ] || args+=(--readme "$HERE/README.md")
python3 "$HERE/report.py" "${args[@]}"
