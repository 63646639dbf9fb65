#!/usr/bin/env bash
# scripts/run without a graphical session says so and exits non-zero before it installs, builds
# or starts anything. It runs from a copy whose setup step only reports that it was reached.
# Usage: run-without-display.sh <source dir>
set -uo pipefail
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qorrun.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/top/scripts"
cp "$src/scripts/run" "$tmp/top/scripts/run"
cp -r "$src/scripts/lib" "$tmp/top/scripts/lib"
printf '#!/bin/sh\necho "setup reached" >&2\nexit 3\n' >"$tmp/top/scripts/setup"
chmod +x "$tmp/top/scripts/run" "$tmp/top/scripts/setup"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Without any display: refused. With one of them, or a platform chosen on purpose: it goes on
# (to the setup step here).
check() {
  local what=$1 expect=$2 rc
  shift 2
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  case "$expect" in
  refused)
    [ "$rc" -ne 0 ] || fail "$what: exit status 0"
    grep -q 'no graphical session' "$tmp/err" || fail "$what: no clear message: $(cat "$tmp/err")"
    grep -q 'setup reached' "$tmp/err" && fail "$what: went on to the set-up"
    ;;
  goes_on)
    grep -q 'setup reached' "$tmp/err" || fail "$what: did not go on: $(cat "$tmp/err")"
    grep -q 'no graphical session' "$tmp/err" && fail "$what: refused"
    ;;
  esac
  [ -s "$tmp/out" ] && fail "$what: wrote to standard output: $(cat "$tmp/out")"
}
run="$tmp/top/scripts/run"
check "no display" refused "$run"
check "no display, hub arguments" refused "$run" -style fusion
check "X display" goes_on env DISPLAY=:0 "$run"
check "Wayland display" goes_on env WAYLAND_DISPLAY=wayland-0 "$run"
check "-platform offscreen" goes_on "$run" -platform offscreen
check "QT_QPA_PLATFORM" goes_on env QT_QPA_PLATFORM=offscreen "$run"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: scripts/run without a graphical session"
