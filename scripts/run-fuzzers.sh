#!/usr/bin/env bash
# Runs every fuzzer of a build folder for a while each: run-fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=${2:-60}
status=0
for fuzzer in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  corpus="$build/corpus/$(basename "$fuzzer")"
  seeds="$(dirname "$0")/../tests/fuzz/seeds/$(basename "$fuzzer")"
  mkdir -p "$corpus"
  echo "== $(basename "$fuzzer") for ${seconds}s"
  # New inputs go to the first folder; the committed seeds are only read.
  if [ -d "$seeds" ]; then
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$seeds" || status=1
  else
    "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus" || status=1
  fi
done
exit $status
