#!/usr/bin/env bash
# Runs a test program on an X server of its own, one screen of the given size, without a window
# manager: for tests that need a screen larger than the offscreen platform's 800x600.
# Usage: xscreen.sh <width>x<height> <program> [arguments...]
set -u
size=$1
shift
if ! command -v Xvfb >/dev/null; then
  echo "FAIL: Xvfb is missing (scripts/setup installs it)" >&2
  exit 1
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qorx.XXXXXX") || exit 1
# Xvfb picks a free display number itself and writes it once it listens: no race with others.
Xvfb -displayfd 3 -nolisten tcp -screen 0 "${size}x24" 3>"$tmp/display" >"$tmp/log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  grep -q '[0-9]' "$tmp/display" && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '[0-9]' "$tmp/display"; then
  echo "FAIL: Xvfb did not start: $(cat "$tmp/log")" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$tmp/display")" QT_QPA_PLATFORM=xcb "$@"
