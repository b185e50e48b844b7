#!/usr/bin/env bash
# Two instances behind HAProxy on loopback, sharing one start directory (docs/scale-out.md):
#   1. both serve the same site through the balancer, each seeing the client's address
#      (PROXY protocol);
#   2. the console is pinned to instance A: a site added there is served by B after its pass;
#   3. a save (setC) on A is read by B within a pass;
#   4. a certificate obtained by A (a stand-in certbot, no network) is used by both.
# Needs haproxy, curl, openssl and a built binary (make build). Prints what it sees, step by
# step; exit status 1 at the first step that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${VORNA_BIN:-$PWD/build/release/vorna}
[ -x "$BIN" ] || { echo "no binary at $BIN (make build)" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "haproxy is missing (apt-get install haproxy)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do echo "--- $f" >&2; tail -5 "$f" >&2; done
  exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Retries `command` for up to 15 s until its output matches `pattern` (in any case).
until_matches() {
  local pattern=$1
  shift
  for _ in $(seq 75); do
    if out=$("$@" 2>/dev/null) && grep -qiE "$pattern" <<<"$out"; then
      echo "$out"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

start=$work/start
mkdir -p "$start/shop.test/@" "$work/bin"
echo 'shop home' >"$start/shop.test/@/index.html"
# Option C asks for the host's certificate.
echo '{"shop.test":{"":{"-":{"index.html":""},"!":{"C":"1"}}}}' >"$start/vorna.config"

# The stand-in certbot "obtains" a self-signed certificate where certbot puts its files.
cat >"$work/bin/certbot" <<'SH'
#!/bin/sh
host=; dir=
while [ $# -gt 0 ]; do
  case $1 in -d) host=$2; shift ;; --config-dir) dir=$2; shift ;; esac
  shift
done
mkdir -p "$dir/archive/$host"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 90 -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host" -keyout "$dir/archive/$host/privkey1.pem" \
  -out "$dir/archive/$host/fullchain1.pem" 2>/dev/null
echo "stand-in certbot: certificate for $host" >&2
SH
chmod 755 "$work/bin/certbot"

front_http=$(free_port)
front_https=$(free_port)
declare -A http https
for i in a b; do http[$i]=$(free_port); https[$i]=$(free_port); done

start_instance() {
  env PATH="$work/bin:/usr/bin:/bin" VORNA_DIR="$start/" VORNA_PASS_SECONDS=2 \
    VORNA_HTTP_PORT="${http[$1]}" VORNA_HTTPS_PORT="${https[$1]}" \
    VORNA_PROXY_FROM=127.0.0.1 VORNA_ACCESS_LOG="$work/$1.access" \
    "$BIN" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
}

cat >"$work/haproxy.cfg" <<CFG
global
  log stderr format raw local0 warning
defaults
  timeout connect 2s
  timeout client 30s
  timeout server 30s
frontend web
  mode http
  bind 127.0.0.1:$front_http
  acl console path_beg /admin:
  use_backend console if console
  default_backend both
backend both
  mode http
  balance roundrobin
  server a 127.0.0.1:${http[a]} send-proxy
  server b 127.0.0.1:${http[b]} send-proxy
backend console
  mode http
  server a 127.0.0.1:${http[a]} send-proxy
frontend tls
  mode tcp
  bind 127.0.0.1:$front_https
  default_backend tls_both
backend tls_both
  mode tcp
  balance roundrobin
  server a 127.0.0.1:${https[a]} send-proxy-v2
  server b 127.0.0.1:${https[b]} send-proxy-v2
CFG

step "instance A starts first and obtains the certificate of shop.test"
start_instance a
until_matches fullchain ls "$start/shop.test/" >/dev/null || fail "A obtained no certificate"
grep -h 'stand-in certbot' "$work/a.err" || true
ls -l "$start/shop.test/"*.pem | awk '{print "  " $NF}'

step "instance B starts on the same directory: the certificate there is fresh, B asks for none"
start_instance b
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.out" 2>"$work/haproxy.err" &
pids+=($!)
# The client connects from 127.0.0.9, the balancer from 127.0.0.1.
get() { curl -s --max-time 3 --interface 127.0.0.9 -H "Host: $1" "http://127.0.0.1:$front_http$2"; }
until_matches 'shop home' get shop.test / >/dev/null || fail "the balancer does not answer"
for _ in 1 2 3 4; do echo "  GET shop.test/ -> $(get shop.test /)"; done
sleep 1
echo "  requests seen by A: $(wc -l <"$work/a.access"), by B: $(wc -l <"$work/b.access")"
echo "  a line of B's access log (the client's address 127.0.0.9, not the balancer's):"
echo "    $(tail -1 "$work/b.access")"
[ -s "$work/a.access" ] && [ -s "$work/b.access" ] || fail "not both instances served"
grep -q '^127\.0\.0\.9 ' "$work/b.access" || fail "B did not see the client's address"
grep -c 'stand-in certbot' "$work/b.err" >/dev/null && fail "B asked for a certificate too"

step "the console (pinned to A) adds a site; B serves it after its pass"
key=$(curl -s --max-time 3 -H 'Host: shop.test' --data 'u=Vorna&p=Rolqe' \
  "http://127.0.0.1:$front_http/admin:" | cut -c3-)
[ ${#key} = 64 ] || fail "no console session"
api() { curl -s --max-time 5 -H 'Host: shop.test' -H "ok: $key" -X POST "http://127.0.0.1:$front_http/admin:inside:$1"; }
echo "  addSite new.test -> $(api 'addSite?s=new.test')"
echo 'the new site' >"$start/new.test/@/page.html"
# Straight to B, with a PROXY header as the balancer would send.
via_b() { curl -s --max-time 3 --haproxy-protocol -H "Host: $1" "http://127.0.0.1:${http[b]}$2"; }
until_matches "the new site" via_b new.test /page.html >/dev/null || fail "B does not serve new.test"
echo "  B: GET new.test/page.html -> $(via_b new.test /page.html)"

step "a save on A (setC) is read by B within a pass"
echo "  addHeader X-Demo on A -> $(api 'addHeader?s=shop.test&d=&a=X-Demo&b=saved-on-A')"
echo "  cfgS (HTTPS with the certificate) on A -> $(api 'cfgS?s=shop.test&d=&a=1')"
echo "  setC on A -> $(api 'setC?a=1')"
# Over HTTPS: with option S, plain HTTP is now redirected.
header_b() {
  curl -sk -D - -o /dev/null --max-time 3 --haproxy-protocol \
    --resolve "shop.test:${https[b]}:127.0.0.1" "https://shop.test:${https[b]}/"
}
until_matches "X-Demo: saved-on-A" header_b >/dev/null || fail "B did not read the saved file"
echo "  B answers with: $(header_b | grep -i '^X-Demo' | tr -d '\r')"
grep -h 'cert enabled' "$work/b.out" | sed 's/^/  B: /' || true

step "the certificate obtained by A is used by both"
disk=$(openssl x509 -in "$start/shop.test/fullchain.pem" -noout -serial)
echo "  certificate on disk: $disk"
# Round robin: consecutive handshakes through the balancer reach A, then B.
for n in 1 2 3 4; do
  served=$(until_matches serial bash -c "openssl s_client -connect 127.0.0.1:$front_https \
    -servername shop.test </dev/null 2>/dev/null | openssl x509 -noout -serial") ||
    fail "no TLS answer through the balancer"
  echo "  handshake $n: $served"
  [ "$served" = "$disk" ] || fail "an instance serves another certificate"
done
page=$(curl -sk --max-time 3 --resolve "shop.test:$front_https:127.0.0.1" "https://shop.test:$front_https/")
echo "  GET https://shop.test/ through the balancer -> $page"
[ "$page" = 'shop home' ] || fail "no page over HTTPS"
printf '\nscale-out demo: done\n'
