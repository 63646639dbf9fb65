#!/usr/bin/env bash
# End-to-end smoke test of the real qorhq binary: under Xvfb with the openbox window manager,
# a user clicks the launcher's buttons and closes the windows through their frames (alt+F4).
# Checks the trace lines, the window titles, that the launcher's panel and the browser load the
# maker's site, that Exit hides only the launcher, that the process ends with status 0 after its
# last window is closed, and that a closed or broken standard output does not stop it.
# Usage: smoke.sh <qorhq> <site dir> <maker host:port>
set -uo pipefail

if [ -z "${QOR_E2E_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" env QOR_E2E_DISPLAY=1 "$0" "$@"
fi

qorhq=$1
site=$2
maker=$3
host=${maker%:*}
port=${maker##*:}

export QT_QPA_PLATFORM=xcb
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qore2e.XXXXXX") || exit 1
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls "$@" until it succeeds, for at most $1 tenths of a second.
poll() {
  local tries=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

visible_windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null; }
window_count() { visible_windows "$1" | wc -l; }
has_window() { [ "$(window_count "$1")" -ge 1 ]; }
no_window() { [ "$(window_count "$1")" -eq 0 ]; }
wait_window() {
  poll 300 has_window "$1" || { fail "no window titled \"$1\""; return 1; }
  visible_windows "$1" | head -n 1
}

is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# Brings a window to the front through the window manager and waits until it has the focus.
activate() {
  xdotool windowactivate "$1" >/dev/null 2>&1
  poll 50 is_active "$1" || fail "window $1 did not come to the front"
  sleep 0.1
}

# The launcher's buttons stand 100 pixels high from the top of its client area, 250 wide.
click_button() {
  local launcher=$1 row=$2
  activate "$launcher"
  # No --sync: it waits for a pointer motion that never comes when the pointer is already there.
  xdotool mousemove --window "$launcher" 125 $((50 + 100 * row)) sleep 0.1 click 1
}

# Closes a window as a user does: activate it and press alt+F4, which openbox turns into a
# close request to the program.
close_window() {
  local title=$1 wid
  wid=$(visible_windows "$title" | head -n 1)
  [ -n "$wid" ] || { fail "nothing to close titled \"$title\""; return 1; }
  activate "$wid"
  xdotool key --clearmodifiers alt+F4
  poll 100 no_window "$title" || fail "window \"$title\" did not close"
}

alive() { kill -0 "$1" 2>/dev/null; }

# Waits up to 30 s for process $1 to end and checks its status is 0.
expect_exit_0() {
  local pid=$1 what=$2 rc
  if ! poll 300 eval "! kill -0 $pid"; then
    fail "$what: still running after its last window closed"
    kill "$pid" 2>/dev/null
    return 1
  fi
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$what: exit status $rc, expected 0"
}

openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
pids+=($!)
poll 100 xprop -root -notype _NET_SUPPORTING_WM_CHECK || die "openbox did not start"
poll 50 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || die "openbox not ready"

/usr/bin/python3 -u -m http.server "$port" --bind "$host" --directory "$site" >"$tmp/site.log" 2>&1 &
site_pid=$!
pids+=("$site_pid")
# Our own server must hold the port: a connection alone could reach someone else's.
poll 100 grep -q '^Serving HTTP' "$tmp/site.log" && alive "$site_pid" \
  || die "could not serve the site on $maker (is the port taken?): $(cat "$tmp/site.log")"

[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

# --- A session: every button, one window per kind, Exit, then closing the rest. ---
"$qorhq" >"$tmp/out" 2>"$tmp/err" &
hub=$!
pids+=("$hub")
launcher=$(wait_window "QOR HQ") || die "the launcher did not appear"

poll 300 grep -q '"GET / HTTP' "$tmp/site.log" || fail "the launcher's panel did not request the site's root page"

handlers=(notebookOpen rovelleOpen mailOpen patchesOpen creditsOpen)
titles=("Untitled - QOR Notebook" "QOR - Rovelle" "QOR - Mail Client" "QOR HQ - Patches" "QOR HQ - Credits")
expected=()
for i in 0 1 2 3 4; do
  click_button "$launcher" "$i"
  expected+=("DBG: func: self.${handlers[$i]}")
  wait_window "${titles[$i]}" >/dev/null
  sleep 0.3
done
poll 300 grep -q '"GET /search.html HTTP' "$tmp/site.log" || fail "the browser did not request its home page"

# Five more presses of "Patches" leave one patch-notes window.
for _ in 1 2 3 4 5; do
  click_button "$launcher" 3
  expected+=("DBG: func: self.patchesOpen")
  sleep 0.3
done
poll 50 has_window "QOR HQ - Patches"
[ "$(window_count "QOR HQ - Patches")" -eq 1 ] || fail "$(window_count "QOR HQ - Patches") patch-notes windows, expected 1"

click_button "$launcher" 5
expected+=("DBG: func: self.exitFunc")
poll 100 no_window "QOR HQ" || fail "Exit did not hide the launcher"
sleep 0.5
alive "$hub" || fail "the hub ended at Exit although tool windows were open"
for t in "${titles[@]}"; do
  has_window "$t" || fail "window \"$t\" did not stay open after Exit"
done

printf '%s\n' "${expected[@]}" >"$tmp/expected"
if ! cmp -s "$tmp/expected" "$tmp/out"; then
  fail "trace lines differ from the clicks"
  diff "$tmp/expected" "$tmp/out" >&2
fi

last=$((${#titles[@]} - 1))
for i in "${!titles[@]}"; do
  close_window "${titles[$i]}"
  if [ "$i" -lt "$last" ]; then
    sleep 0.3
    alive "$hub" || fail "the hub ended while \"${titles[$((i + 1))]}\" was still open"
  fi
done
expect_exit_0 "$hub" "qorhq"

# --- Standard output closed, then a pipe whose reader is gone: the clicks still work. ---
for mode in closed broken; do
  rm -f "$tmp/rc"
  if [ "$mode" = closed ]; then
    ( "$qorhq" >&- 2>"$tmp/err.$mode"; echo $? >"$tmp/rc" ) &
  else
    ( "$qorhq" 2>"$tmp/err.$mode" | true; echo "${PIPESTATUS[0]}" >"$tmp/rc" ) &
  fi
  pids+=($!)
  runner=$!
  launcher=$(wait_window "QOR HQ") || die "[$mode] the launcher did not appear"
  hub=$(xdotool getwindowpid "$launcher")
  pids+=("$hub")
  click_button "$launcher" 3
  wait_window "QOR HQ - Patches" >/dev/null || fail "[$mode] no patch-notes window"
  click_button "$launcher" 4
  wait_window "QOR HQ - Credits" >/dev/null || fail "[$mode] no credits window"
  close_window "QOR HQ"
  close_window "QOR HQ - Patches"
  sleep 0.3
  [ -e "$tmp/rc" ] && fail "[$mode] the hub ended with a window still open"
  close_window "QOR HQ - Credits"
  if poll 300 test -s "$tmp/rc"; then
    rc=$(cat "$tmp/rc")
    [ "$rc" = 0 ] || fail "[$mode] exit status $rc, expected 0"
  else
    fail "[$mode] the hub did not end after its last window"
    kill "$hub" 2>/dev/null
  fi
  wait "$runner" 2>/dev/null
done

if [ "$failures" -ne 0 ]; then
  echo "--- qorhq's standard error (first session) ---" >&2
  head -n 40 "$tmp/err" >&2
  exit 1
fi
echo "PASS: end-to-end smoke test"
