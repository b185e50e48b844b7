#!/usr/bin/env bash
# Whether our server's memory grows with the size of a body: a 1 GiB download and a 1 GiB
# upload (to a CGI program that counts the bytes), each over plain HTTP/1.1 and over HTTP/2 with
# TLS, on a freshly started server, with its resident memory sampled every 100 ms. Writes a TSV
# under build/bench-scale/bodies/, prints a markdown table, draws bench/scale-bodies.png and
# rewrites the "Scale: large bodies" section of bench/README.md.
#
# Usage: bench/scale_bodies.sh      (needs build/release/vorna)
# Knobs: BENCH_BODY_MIB (1024, body size), VORNA_BIN, BENCH_NO_README=1 to print only.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BIN=${VORNA_BIN:-$TOP/build/release/vorna}
WORK=$TOP/build/bench-scale/bodies
SIZE_MIB=${BENCH_BODY_MIB:-1024}
SIZE=$((SIZE_MIB * 1048576))
LOG_TAG=scale-bodies

# Ports on loopback, apart from bench/run.sh's 18080-18445 and bench/scale_connections.sh's.
declare -A HTTP_PORT=([ours]=19090)
declare -A TLS_PORT=([ours]=19453)

# shellcheck source=bench/scale_lib.sh
. "$HERE/scale_lib.sh"

DOCS=$WORK/root/localhost/@
BIG=$DOCS/big.bin
SAMPLER=
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null
  stop_all
  rm -f "$BIG"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -x "$BIN" ] || die "no server binary at $BIN (build the release binary first)"
need_tools curl openssl cc python3 gnuplot pgrep
curl -V | grep -q HTTP2 || die "curl has no HTTP/2"

prepare() {
  rm -rf "$WORK"
  mkdir -p "$WORK/logs" "$WORK/curl" "$DOCS"
  head -c 768 /dev/urandom | base64 -w 0 >"$DOCS/1k.txt"
  head -c 1024 /dev/urandom >"$WORK/1k.bin"
  : >"$DOCS/upload.sink" # the program is the host's preprocessor for .sink; the file only names it
  cc -O2 -o "$WORK/cgi-sink" "$HERE/tools/cgi_sink.c"
  make_certificate
  # bench/run.sh's settings, and 5 minutes for reading a whole request (RT, 5 s by default,
  # which would end a 1 GiB upload slower than ~200 MB/s) and for writing an answer (WT).
  OURS_SETTINGS="$OURS_SETTINGS_RUN,\"RT\":\"5m\",\"WT\":\"5m\""
  write_ours_config sink "$WORK/cgi-sink"
  local free_kib
  free_kib=$(df -k --output=avail "$WORK" | tail -1)
  [ "$free_kib" -gt $((SIZE / 1024 + 1048576)) ] || die "less than the body size + 1 GiB free under $WORK"
  log "writing a $SIZE_MIB MiB file of random bytes"
  head -c "$SIZE" /dev/urandom >"$BIG"
}

RESULTS=$WORK/results.tsv
SAMPLES=$WORK/samples.tsv

# One transfer on a fresh server: a small request of the same kind first (so that the first
# use of TLS, HTTP/2 or the gateway does not count as growth), then the sampler, half a second
# of quiet, the transfer, a second of quiet.
transfer() { # label curl-args...
  local label=$1 tag
  shift
  tag=$(tr -c 'a-zA-Z0-9\n' - <<<"$label")
  start ours
  local pid=${PID[ours]} raw=$WORK/curl/$tag.rss out=/dev/null t0 t1 info ok=0 answer=
  # An upload's answer is the byte count; a download's body is not kept.
  case $label in upload*) out=$WORK/curl/$tag.out ;; esac
  curl -sk --max-time 10 -o /dev/null "${WARMUP[@]}" || log "warm-up request failed ($label)"
  python3 "$HERE/scale_report.py" sample "$pid" "$raw" &
  SAMPLER=$!
  for _ in $(seq 50); do
    [ -s "$raw" ] && break
    sleep 0.1
  done
  sleep 0.5
  t0=$(date +%s.%N)
  info=$(curl -sk --max-time 300 -o "$out" -w '%{http_code} %{http_version} %{size_download} %{size_upload}' "$@") ||
    log "curl ended with status $? ($label)"
  t1=$(date +%s.%N)
  sleep 1
  kill "$SAMPLER"
  wait "$SAMPLER" || true
  SAMPLER=
  stop_all
  read -r code version down up <<<"$info"
  case $label in
    download*) [ "$code" = 200 ] && [ "$down" = "$SIZE" ] && ok=1 ;;
    upload*)
      answer=$(head -c 40 "$out" | tr -d '\r\n')
      [ "$code" = 200 ] && [ "$up" = "$SIZE" ] && [ "$answer" = "$SIZE" ] && ok=1
      rm -f "$out"
      ;;
  esac
  log "$label: status $code, HTTP/$version, $down bytes down, $up up${answer:+, program counted $answer}, complete=$ok"
  python3 "$HERE/scale_report.py" body-run "$label" "$raw" "$SAMPLES" "$t0" "$t1" "$ok" "$SIZE" >>"$RESULTS"
}

log "preparing $WORK"
prepare
: >"$RESULTS"
: >"$SAMPLES"
START=$(date +%s)

PLAIN=http://localhost:${HTTP_PORT[ours]}
TLS=https://localhost:${TLS_PORT[ours]}
WARMUP=(--http1.1 "$PLAIN/1k.txt")
transfer "download, HTTP/1.1" --http1.1 "$PLAIN/big.bin"
WARMUP=(--http2 "$TLS/1k.txt")
transfer "download, HTTP/2 + TLS" --http2 "$TLS/big.bin"
WARMUP=(--http1.1 -T "$WORK/1k.bin" -X POST "$PLAIN/upload.sink")
transfer "upload, HTTP/1.1" --http1.1 -T "$BIG" -X POST "$PLAIN/upload.sink"
WARMUP=(--http2 -T "$WORK/1k.bin" -X POST "$TLS/upload.sink")
transfer "upload, HTTP/2 + TLS" --http2 -T "$BIG" -X POST "$TLS/upload.sink"
rm -f "$BIG"

log "transfers took $(($(date +%s) - START)) s"
args=(bodies "$RESULTS" "$SAMPLES" --machine "$(machine_line)" --versions "$(curl -V | head -1 | cut -d' ' -f1-2)"
  --size-mib "$SIZE_MIB" --plot "$HERE/scale-bodies.png")
[ "${BENCH_NO_README:-}" = 1 ] || args+=(--readme "$HERE/README.md")
python3 "$HERE/scale_report.py" "${args[@]}"
