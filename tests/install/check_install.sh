#!/usr/bin/env bash
# The installed tree works without root: `cmake --install` into a scratch root puts the binary,
# the systemd unit, its system user, certbot's folders and the README in place; the installed
# binary, run as an unprivileged user holding only the capability the unit grants, serves on a
# port below 1024 and does not warn; run as root it warns once.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The prefix the build was configured with, which the unit's paths name.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR=$work/root cmake --install "$build" >/dev/null
root=$work/root
p=${prefix#/}
for file in $p/bin/vorna $p/lib/systemd/system/vorna.service $p/lib/sysusers.d/vorna.conf \
  $p/share/vorna/certbot/letsencrypt/cli.ini $p/share/doc/vorna/README.md \
  $p/share/doc/vorna/service.md; do
  [ -e "$root/$file" ] || fail "$file not installed"
done
unit=$root/$p/lib/systemd/system/vorna.service
for line in "ExecStart=$prefix/bin/vorna" 'User=vorna' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' \
  'StateDirectory=vorna' 'Environment=VORNA_DIR=/var/lib/vorna/' 'ProtectSystem=strict' \
  'NoNewPrivileges=true' 'Restart=on-failure' \
  "Environment=XDG_CONFIG_HOME=$prefix/share/vorna/certbot"; do
  grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Verified as it would load, with ExecStart pointing at the staged binary.
  sed "s|^ExecStart=.*|ExecStart=$root/$p/bin/vorna|" "$unit" >"$work/vorna.service"
  systemd-analyze verify --man=no "$work/vorna.service" 2>"$work/verify" ||
    { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
fi

# A free port below 1024, and one above for HTTPS.
low=$(python3 - <<'PY'
import socket
for port in range(900, 1024):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
PY
)
[ -n "$low" ] || fail "no free port below 1024"
high=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

chmod 755 "$work"
site=$work/start
mkdir -p "$site/localhost/@"
echo 'served without root' >"$site/localhost/@/index.html"
echo '{"localhost":{"":{"-":{"index.html":""}}}}' >"$site/vorna.config"
chown -R nobody:nogroup "$site"

# Waits for `port`, then fetches / from it.
fetch() {
  for _ in $(seq 100); do
    if body=$(curl -sf --max-time 2 -H 'Host: localhost' "http://127.0.0.1:$1/"); then
      echo "$body"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=+net_bind_service \
  --ambient-caps=+net_bind_service \
  env -i PATH=/usr/bin:/bin VORNA_DIR="$site/" VORNA_HTTP_PORT="$low" VORNA_HTTPS_PORT="$high" \
  "$root/$p/bin/vorna" >"$work/nobody.out" 2>"$work/nobody.err" &
pids+=($!)
[ "$(fetch "$low")" = "served without root" ] ||
  { cat "$work/nobody.out" "$work/nobody.err" >&2; fail "no answer on port $low as nobody"; }
grep -q 'running as root' "$work/nobody.err" && fail "warned without root"
kill -9 "${pids[-1]}"

if [ "$(id -u)" = 0 ]; then
  env -i PATH=/usr/bin:/bin VORNA_DIR="$site/" VORNA_HTTP_PORT="$low" VORNA_HTTPS_PORT="$high" \
    "$root/$p/bin/vorna" >"$work/root.out" 2>"$work/root.err" &
  pids+=($!)
  fetch "$low" >/dev/null || fail "no answer as root"
  [ "$(grep -c 'Warning: running as root' "$work/root.err")" = 1 ] ||
    { cat "$work/root.err" >&2; fail "root is not warned exactly once"; }
fi
echo "install: files in place, served on port $low without root"
