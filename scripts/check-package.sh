#!/usr/bin/env bash
# Builds the .deb (make package) and checks it: its control fields, its files, its maintainer
# scripts. With --install it also installs it on this machine (as root): the user must exist
# afterwards and, where systemd runs, the service must be active and answer on port 80.
set -euo pipefail
cd "$(dirname "$0")/.."
make package >/dev/null
deb=$(ls -t build/package/vorna_*_amd64.deb | head -1)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
for field in 'Package: vorna' 'Depends: ' 'Recommends: certbot'; do
  grep -q "$field" <<<"$info" || fail "control lacks $field"
done
for file in ./usr/bin/vorna ./usr/lib/systemd/system/vorna.service ./usr/lib/sysusers.d/vorna.conf \
  ./usr/share/vorna/certbot/letsencrypt/cli.ini ./usr/share/doc/vorna/README.md; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing from the package"
done
for script in postinst prerm postrm; do
  grep -q "$script" <<<"$info" || fail "no $script"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/vorna.service |
  grep -qxF 'ExecStart=/usr/bin/vorna' || fail "unit does not start /usr/bin/vorna"
echo "package: $deb"

if [ "${1:-}" = --install ]; then
  apt-get install -y "./$deb"
  getent passwd vorna >/dev/null || fail "user vorna not created"
  if [ -d /run/systemd/system ]; then
    systemctl is-active --quiet vorna || fail "service not active"
    for _ in $(seq 50); do
      curl -s -o /dev/null http://127.0.0.1/ && break
      sleep 0.2
    done
    curl -s -o /dev/null -w '%{http_code}\n' http://127.0.0.1/ | grep -q '^[0-9]' ||
      fail "nothing answers on port 80"
    echo "service active as user $(ps -o user= -C vorna | head -1), answering on port 80"
  else
    echo "installed; systemd does not run here, so the service was not started"
  fi
fi
