#!/usr/bin/env bash
# Runs one libFuzzer target for the test suite.
#   run-fuzzer.sh seeds FUZZER CORPUS           every seed once
#   run-fuzzer.sh fresh FUZZER CORPUS SECONDS   fresh inputs grown from the seeds for SECONDS
# New inputs and crash reproducers go to a throwaway folder; a crash's input is printed in
# base64 so that the log alone reproduces it.
set -euo pipefail
mode=$1 fuzzer=$2 corpus=$3
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
  echo "run-fuzzer: no seeds in $corpus" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/new" "$work/found"
# Bounded like the product: one input may not take more than 10 s or 2 GiB.
common=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -artifact_prefix="$work/found/"
        -print_final_stats=1)
status=0
case $mode in
  seeds) "$fuzzer" "${common[@]}" -runs=0 "$corpus" || status=$? ;;
  fresh) "$fuzzer" "${common[@]}" -max_total_time="$4" "$work/new" "$corpus" || status=$? ;;
  *) echo "run-fuzzer: unknown mode $mode" >&2; exit 2 ;;
esac
if [ "$status" -ne 0 ]; then
  for f in "$work/found"/*; do
    [ -f "$f" ] || continue
    echo "run-fuzzer: $(basename "$f") ($(stat -c %s "$f") bytes), base64:"
    head -c 65536 "$f" | base64
  done
fi
exit "$status"
