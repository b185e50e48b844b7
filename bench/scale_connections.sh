#!/usr/bin/env bash
# How cost grows with the number of connections: 100, 1,000 and 10,000 keep-alive HTTP/1.1
# clients share one fixed total request rate, against ours, nginx and h2o. For each size and
# server: server CPU per request (utime + stime of the process tree over the run) and the 50th
# and 99th percentile latency (from h2load's per-request log). Writes a TSV under
# build/bench-scale/connections/, prints a markdown table, draws bench/scale-connections.png and
# rewrites the "Scale: connections" section of bench/README.md.
#
# Usage: bench/scale_connections.sh      (needs build/release/vorna)
# Knobs: BENCH_CONN_RATE (5000 requests/s over all connections), BENCH_CONN_SECONDS (20, length
#        of each load), BENCH_CONN_ROUNDS (1; medians over rounds), BENCH_CONN_SIZES
#        ("100 1000 10000"), VORNA_BIN, BENCH_NO_README=1 to print only.
# shellcheck disable=SC2119 # write_ours_config without CGI programs
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BIN=${VORNA_BIN:-$TOP/build/release/vorna}
WORK=$TOP/build/bench-scale/connections
RATE=${BENCH_CONN_RATE:-5000}
SECS=${BENCH_CONN_SECONDS:-20}
ROUNDS=${BENCH_CONN_ROUNDS:-1}
read -r -a SIZES <<<"${BENCH_CONN_SIZES:-100 1000 10000}"
LOG_TAG=scale-connections

# Ports on loopback, apart from bench/run.sh's 18080-18445 and bench/scale_bodies.sh's.
declare -A HTTP_PORT=([ours]=19080 [nginx]=19081 [h2o]=19082)
declare -A TLS_PORT=([ours]=19443)

# shellcheck source=bench/scale_lib.sh
. "$HERE/scale_lib.sh"

trap stop_all EXIT
trap 'exit 130' INT TERM

[ -x "$BIN" ] || die "no server binary at $BIN (build the release binary first)"
need_tools h2load nginx h2o gnuplot curl openssl python3 pgrep timeout

# --- content tree and configurations (those of bench/run.sh, on other ports) -----------------

prepare() {
  rm -rf "$WORK"
  mkdir -p "$WORK/logs" "$WORK/h2load" "$WORK/nginx" "$WORK/root/localhost/@"
  local docs=$WORK/root/localhost/@
  head -c 768 /dev/urandom | base64 -w 0 >"$docs/1k.txt"
  make_certificate
  write_ours_config

  write_reference_configs "$docs"
}

RESULTS=$WORK/results.tsv

# One load: N connections against one server. h2load opens the connections at the request rate
# (-r RATE/100 every 10 ms), so each starts its schedule at its own moment and the server sees a
# steady RATE requests per second rather than N requests every N/RATE seconds.
conn_run() { # round connections server
  local round=$1 conns=$2 name=$3 port
  port=${HTTP_PORT[$name]}
  local tag=$name-$conns-$round
  local out=$WORK/h2load/$tag.txt reqlog=$WORK/h2load/$tag.log c0 c1
  local per_period=$(((RATE + 99) / 100))
  c0=$(cpu_ticks "${PID[$name]}")
  timeout -k 5 $((SECS + 40)) h2load --h1 -c "$conns" -t 1 -r "$per_period" --rate-period=10ms \
    --timing-script-file="$WORK/timing-$conns-$port.txt" --log-file="$reqlog" >"$out" 2>&1 ||
    log "h2load ended with status $? ($tag)"
  sleep 0.5 # the server's share of closing the connections
  c1=$(cpu_ticks "${PID[$name]}")
  local rows
  rows=$(python3 "$HERE/scale_report.py" h2load-run "$out" "$reqlog" "$round" "$conns" "$name" \
    "$((c1 - c0))" "$TICK_US")
  echo "$rows" >>"$RESULTS"
  rm -f "$reqlog"
  log "$conns connections, $name: $(awk -F'\t' '{printf "%s=%.4g ", $4, $5}' <<<"$rows")"
}

# N connections opened at once (h2load's default: it connects them all, then sends one request
# on each as each connection comes up). Our rate control counts every opening; none may be
# denied. Recorded under round "burst".
open_burst() { # connections server label
  local conns=$1 name=$2 label=$3
  local out=$WORK/h2load/burst-$label-$conns.txt reqlog=$WORK/h2load/burst-$label-$conns.log rows
  timeout -k 5 60 h2load --h1 -c "$conns" -n "$conns" -t 1 --log-file="$reqlog" \
    "http://localhost:${HTTP_PORT[$name]}/1k.txt" >"$out" 2>&1 || log "h2load ended with status $? (burst $label)"
  rows=$(python3 "$HERE/scale_report.py" h2load-run "$out" "$reqlog" burst "$conns" "$label" 0 "$TICK_US")
  echo "$rows" >>"$RESULTS"
  rm -f "$reqlog"
  log "burst of $conns connections, $label: $(awk -F'\t' '{printf "%s=%.4g ", $4, $5}' <<<"$rows")"
}

# --- the run ----------------------------------------------------------------------------------

ulimit -n "$(ulimit -Hn)"
max=0
for n in "${SIZES[@]}"; do [ "$n" -gt "$max" ] && max=$n; done
[ "$(ulimit -n)" -ge $((max + 500)) ] || die "open-file limit $(ulimit -n) is below $((max + 500))"

log "preparing $WORK"
prepare
: >"$RESULTS"
for n in "${SIZES[@]}"; do
  for port in "${HTTP_PORT[@]}"; do timing_script "$n" "$port" "$WORK/timing-$n-$port.txt"; done
done
START=$(date +%s)

servers=(ours nginx h2o)
for round in $(seq "$ROUNDS"); do
  k=$(((round - 1) % 3))
  order=("${servers[@]:k}" "${servers[@]:0:k}")
  log "round $round of $ROUNDS: ${order[*]}"
  for name in "${servers[@]}"; do start "$name"; done
  for n in "${SIZES[@]}"; do
    for name in "${order[@]}"; do conn_run "$round" "$n" "$name"; done
  done
  stop_all
done

log "burst: $max connections opened at once"
for name in "${servers[@]}"; do start "$name"; done
for name in "${servers[@]}"; do open_burst "$max" "$name" "$name"; done
stop_all
# The same burst against ours with a longer wait for the request head (RHT 30 s, which needs
# RT of at least 60 s), to tell the rate control apart from the head timeout (1 s by default).
OURS_SETTINGS="$OURS_SETTINGS_RUN,\"RT\":\"1m\",\"RHT\":\"30s\""
write_ours_config
start ours
open_burst "$max" ours ours-RHT30s
stop_all

# Every start appends to the same log, and the denial file stays: one count covers all runs.
printf 'all\tall\tours\tdenial_lines\t%s\n' "$(ours_denial_lines)" >>"$RESULTS"
log "loads took $(($(date +%s) - START)) s"

versions="$(nginx -v 2>&1 | sed 's/^nginx version: //'), $(h2o --version | head -1), $(h2load --version | head -1)"
args=(connections "$RESULTS" --machine "$(machine_line)" --versions "$versions"
  --rate "$RATE" --seconds "$SECS" --plot "$HERE/scale-connections.png")
[ "${BENCH_NO_README:-}" = 1 ] || args+=(--readme "$HERE/README.md")
python3 "$HERE/scale_report.py" "${args[@]}"
