#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only when missing.
# Called by `make run`, `make test`, `make build` and CI. Runs apt-get only as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make
  libasio-dev libssl-dev libnghttp2-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev clang-format
  curl nghttp2-client media-types python3
  php-cgi certbot pebble
)
# Extra packages for benchmarks: `scripts/install-deps.sh bench`.
if [ "${1:-}" = bench ]; then
  packages+=(wrk nghttp2-client nginx h2o lighttpd gnuplot-nox procps)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Not root: install them with apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || true
# --no-install-recommends keeps libasio-dev from pulling in Boost.
apt-get install -y -qq --no-install-recommends "${missing[@]}"
