#!/usr/bin/env bash
# Runs one test program with a clean, headless environment of its own: a temporary HOME and
# XDG_RUNTIME_DIR (removed afterwards), a fixed UTF-8 locale, Qt's offscreen platform with the
# software Quick backend WebEngine needs there, and WebEngine's sandbox off only for root.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qortest.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" TMPDIR="$tmp"
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" QT_QUICK_BACKEND=software
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
"$@"
