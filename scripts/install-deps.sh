#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only when missing, then
# the browser-test driver (playwright-core, pinned in tests/browser/package-lock.json) from npm.
# Called by `make run`, `make test`, `make build` and CI. Runs apt-get only as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make
  libasio-dev libssl-dev libnghttp2-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev clang-format
  curl nghttp2-client media-types python3
  php-cgi certbot pebble haproxy
  chromium
)
# Node.js and npm drive the console's browser tests. A machine may carry them from another
# source than Debian's packages, so they are wanted only when the commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
# Extra packages for benchmarks: `scripts/install-deps.sh bench`.
if [ "${1:-}" = bench ]; then
  packages+=(wrk nghttp2-client nginx h2o lighttpd gnuplot-nox procps)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Not root: install them with apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  # --no-install-recommends keeps libasio-dev from pulling in Boost.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core drives the system's /usr/bin/chromium and never downloads a browser of its own.
# The node_modules folder is rebuilt from the lock file when missing or older than it.
browser_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
stamp="$browser_dir/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$browser_dir/package-lock.json" -nt "$stamp" ]; then
  echo "Installing the browser-test packages into tests/browser/node_modules"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser_dir" --no-audit --no-fund
fi
