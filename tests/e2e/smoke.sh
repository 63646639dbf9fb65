#!/usr/bin/env bash
# End-to-end smoke test of the real qorhq binary: under Xvfb with the openbox window manager,
# a user clicks the launcher's buttons and closes the windows through their frames (alt+F4).
# Checks the trace lines, the window titles, that the launcher's panel and the browser load the
# maker's site, that Exit hides only the launcher, that the process ends with status 0 after its
# last window is closed, and that a closed or broken standard output does not stop it.
# As a desktop program: every window carries the hub's icon, an untitled box is titled with the
# application's name, the fixed geometries are kept on a large screen, every frame fits a
# 1366x768 screen, a 2x screen shows the same layout at double size, and after all that
# browsing, an HTTPS visit to a site whose throwaway certificate the browser refuses included,
# the hub has left no file in its home or XDG folders.
# Usage: smoke.sh <qorhq> <site dir> <maker host:port>
set -uo pipefail

qorhq=$1
site=$2
maker=$3
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/common.sh"
qor_split_host_port "$maker"
host=$qor_host port=$qor_port

export QT_QPA_PLATFORM=xcb
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qore2e.XXXXXX") || exit 1
# poll, end_processes, start_display and stop_display; ends pids and the display at exit.
source "$(dirname "${BASH_SOURCE[0]}")/../xsession.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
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
# Whether a window other than "$@" is active (and exists).
is_other_active() {
  local active wid
  active=$(xdotool getactivewindow 2>/dev/null) || return 1
  for wid in "$@"; do
    [ "$active" != "$wid" ] || return 1
  done
}
# Brings a window to the front through the window manager and waits until it has the focus.
activate() {
  xdotool windowactivate "$1" >/dev/null 2>&1
  poll 200 is_active "$1" || fail "window $1 did not come to the front"
  sleep 0.1
}

# The launcher's buttons stand 100 pixels high from the top of its client area, 250 wide, times
# the screen's scale.
scale=1
click_button() {
  local launcher=$1 row=$2
  activate "$launcher"
  # No --sync: it waits for a pointer motion that never comes when the pointer is already there.
  xdotool mousemove --window "$launcher" $((125 * scale)) $(((50 + 100 * row) * scale)) \
    sleep 0.1 click 1
}

# Closes a window as a user does: activate it and press alt+F4, which openbox turns into a
# close request to the program. On a loaded machine the key can reach the X server while the
# window manager is still settling the focus of a window just opened; a user would press it
# again, and so does this, once.
close_window() {
  local title=$1 wid attempt
  wid=$(visible_windows "$title" | head -n 1)
  [ -n "$wid" ] || { fail "nothing to close titled \"$title\""; return 1; }
  for attempt in 1 2; do
    activate "$wid"
    xdotool key --clearmodifiers alt+F4
    poll 100 no_window "$title" && return 0
    echo "window \"$title\" still open after alt+F4 ($attempt); active: $(xdotool getactivewindow getwindowname 2>&1)" >&2
  done
  fail "window \"$title\" did not close"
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

for tool in Xvfb openbox xdotool xprop xwininfo truncate openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

# The hub runs with a home and XDG folders of its own, empty at the start and checked at the end.
hubhome="$tmp/hubhome"
hubxdg="$tmp/hubxdg"
mkdir -p "$hubhome" "$hubxdg/config" "$hubxdg/data" "$hubxdg/cache" "$hubxdg/state" \
  "$hubxdg/runtime"
chmod 700 "$hubxdg/runtime"
export HOME="$hubhome" XDG_CONFIG_HOME="$hubxdg/config" XDG_DATA_HOME="$hubxdg/data" \
  XDG_CACHE_HOME="$hubxdg/cache" XDG_STATE_HOME="$hubxdg/state" XDG_RUNTIME_DIR="$hubxdg/runtime"

# "x y width height" of a window's client area, in screen pixels.
client_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4}
    /^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print x, y, w, h}'
}
# "left right top bottom" of the frame the window manager put around it.
frame_extents() {
  xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ','
}
has_extents() { [ -n "$(frame_extents "$1")" ]; }
# The window's icon, as the window manager reads it, holds every size the hub ships.
check_icon() {
  local wid=$1 what=$2 size props
  props=$(xprop -len 1000000 -id "$wid" _NET_WM_ICON 2>/dev/null | grep -o 'Icon ([0-9]* x [0-9]*)')
  for size in 16 22 24 32 48 64 128 256; do
    grep -qx "Icon ($size x $size)" <<<"$props" || fail "$what: no ${size}x${size} window icon"
  done
}

start_display 1920x1200

/usr/bin/python3 -u -m http.server "$port" --bind "$host" --directory "$site" >"$tmp/site.log" 2>&1 &
site_pid=$!
pids+=("$site_pid")
# Our own server must hold the port: a connection alone could reach someone else's.
poll 100 grep -q '^Serving HTTP' "$tmp/site.log" && alive "$site_pid" \
  || die "could not serve the site on $maker (is the port taken?): $(cat "$tmp/site.log")"

# An HTTPS site with a self-signed throwaway certificate, on a port the system picks.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$tmp/https.key" -out "$tmp/https.pem" >"$tmp/openssl.log" 2>&1 \
  || die "openssl could not make a certificate: $(cat "$tmp/openssl.log")"
/usr/bin/python3 -u - "$host" "$site" "$tmp/https.pem" "$tmp/https.key" >"$tmp/https.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
host, root, cert, key = sys.argv[1:5]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.HTTPServer((host, 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1])
server.serve_forever()
PY
pids+=($!)
poll 100 grep -q '^port ' "$tmp/https.log" || die "the HTTPS site did not start: $(cat "$tmp/https.log")"
https_port=$(sed -n 's/^port //p' "$tmp/https.log")

[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

# --- A session: every button, one window per kind, Exit, then closing the rest. ---
"$qorhq" >"$tmp/out" 2>"$tmp/err" &
hub=$!
pids+=("$hub")
launcher=$(wait_window "QOR HQ") || die "the launcher did not appear"

poll 300 grep -q '"GET / HTTP' "$tmp/site.log" || fail "the launcher's panel did not request the site's root page"

handlers=(notebookOpen rovelleOpen mailOpen patchesOpen creditsOpen)
titles=("Untitled - QOR Notebook" "QOR - Rovelle" "QOR - Mail Client" "QOR HQ - Patches" "QOR HQ - Credits")
# On a screen where they fit, the windows keep their fixed geometries exactly; only the mail
# window is taller, as tall as its form needs (Qt keeps a window at its layout's minimum size).
geometries=("100 100 600 400" "500 500 900 500" "400 300 600 500+" "500 500 500 500"
  "500 500 500 500")
# Whether geometry "$1" is "$2", where "$2" may end in "+": that height or more.
geometry_is() {
  local x y w h ex ey ew eh
  read -r x y w h <<<"$1"
  read -r ex ey ew eh <<<"$2"
  if [ "${eh%+}" != "$eh" ]; then
    [ "$x $y $w" = "$ex $ey $ew" ] && [ "$h" -ge "${eh%+}" ]
  else
    [ "$1" = "$2" ]
  fi
}
expected=()
for i in 0 1 2 3 4; do
  click_button "$launcher" "$i"
  expected+=("DBG: func: self.${handlers[$i]}")
  wait_window "${titles[$i]}" >/dev/null
  sleep 0.3
done
poll 300 grep -q '"GET /search.html HTTP' "$tmp/site.log" || fail "the browser did not request its home page"

check_icon "$launcher" "the launcher"
got=$(client_geometry "$launcher")
[ "$got" = "250 200 1360 800" ] || fail "the launcher's geometry is $got, expected 250 200 1360 800"
for i in 0 1 2 3 4; do
  wid=$(visible_windows "${titles[$i]}" | head -n 1)
  [ -n "$wid" ] || continue
  check_icon "$wid" "\"${titles[$i]}\""
  got=$(client_geometry "$wid")
  geometry_is "$got" "${geometries[$i]}" \
    || fail "\"${titles[$i]}\" has geometry $got, expected ${geometries[$i]}"
done

# Browse on from the home page: type a second page's address into the bar at the top.
# Types an address into the bar at the top of browser window $1 and presses Enter.
browse() {
  local browser=$1 address=$2 width
  activate "$browser"
  read -r _ _ width _ <<<"$(client_geometry "$browser")"
  xdotool mousemove --window "$browser" $((width - 100)) 15 sleep 0.1 click 1 sleep 0.2 \
    key ctrl+a type --delay 10 "$address"
  xdotool key Return
}
# Visits the HTTPS site from browser window $1: its certificate is refused, the user is told
# so in a box, which is answered, and the page is not loaded.
visit_refused_https() {
  local refused
  browse "$1" "https://$host:$https_port/search.html"
  if refused=$(wait_window "Certificate refused"); then
    activate "$refused"
    xdotool key Return
    poll 100 no_window "Certificate refused" || fail "$2: the certificate box did not close"
  fi
  ! grep -q '"GET /search.html' "$tmp/https.log" \
    || fail "$2: the page behind a refused certificate was loaded"
}

browser=$(visible_windows "QOR - Rovelle" | head -n 1)
browse "$browser" "http://$maker/search.html?q=mail"
poll 300 grep -q '"GET /search.html?q=mail HTTP' "$tmp/site.log" \
  || fail "the browser did not load the search page's results"
visit_refused_https "$browser" "first session"

# Five more presses of "Patches" leave one patch-notes window.
for _ in 1 2 3 4 5; do
  click_button "$launcher" 3
  expected+=("DBG: func: self.patchesOpen")
  sleep 0.3
done
poll 300 has_window "QOR HQ - Patches"
[ "$(window_count "QOR HQ - Patches")" -eq 1 ] || fail "$(window_count "QOR HQ - Patches") patch-notes windows, expected 1"

click_button "$launcher" 5
expected+=("DBG: func: self.exitFunc")
poll 100 no_window "QOR HQ" || fail "Exit did not hide the launcher"
sleep 0.5
alive "$hub" || fail "the hub ended at Exit although tool windows were open"
for t in "${titles[@]}"; do
  has_window "$t" || fail "window \"$t\" did not stay open after Exit"
done

# An untitled message box bears the application's name: the notebook refuses a file too large to
# edit (a sparse one, so it costs no disk).
truncate -s 1200M "$tmp/large.txt"
notebook=$(visible_windows "Untitled - QOR Notebook" | head -n 1)
activate "$notebook"
xdotool key --clearmodifiers alt+f sleep 0.3 key Return
if dialog=$(wait_window "Open file"); then
  activate "$dialog"
  xdotool type --delay 10 "$tmp/large.txt"
  xdotool key Return
  # The box has no title of its own (WM_NAME is empty): the name the window manager shows is
  # the one Qt puts together in _NET_WM_NAME.
  if poll 100 is_other_active "$dialog" "$notebook"; then
    box=$(xdotool getactivewindow)
    name=$(xprop -id "$box" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = //p')
    [ "$name" = '"QOR HQ"' ] \
      || fail "the notebook's untitled box is titled $name, expected \"QOR HQ\""
    check_icon "$box" "the notebook's message box"
    xdotool key Return
    poll 100 eval "! xwininfo -id $box" || fail "the notebook's message box did not close"
  else
    fail "no message box for a file too large to edit"
  fi
fi
no_window "Open file" || fail "the open dialog stayed open"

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

# --- A certificate store folder that was there before: it stays, with what it held; the files
# the engine added to it go at exit. ---
kept="$tmp/kepthome"
mkdir -p "$kept/.pki/nssdb"
echo "the user's own" >"$kept/.pki/nssdb/notes.txt"
before=$(cd "$kept" && find . | sort)
HOME="$kept" "$qorhq" >/dev/null 2>"$tmp/err.kept" &
hub=$!
pids+=("$hub")
if launcher=$(wait_window "QOR HQ"); then
  click_button "$launcher" 1
  if browser=$(wait_window "QOR - Rovelle"); then
    visit_refused_https "$browser" "[kept]"
  fi
  close_window "QOR - Rovelle"
  close_window "QOR HQ"
  expect_exit_0 "$hub" "qorhq with a certificate store of its user's"
  after=$(cd "$kept" && find . | sort)
  [ "$after" = "$before" ] || fail "[kept] the home folder changed: $(diff <(echo "$before") <(echo "$after"))"
  [ "$(cat "$kept/.pki/nssdb/notes.txt")" = "the user's own" ] || fail "[kept] a file of the user's changed"
else
  fail "[kept] the launcher did not appear"
fi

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

# Opens every tool window from a fresh launcher; prints the launcher's window id.
open_all() {
  local launcher i
  launcher=$(wait_window "QOR HQ") || return 1
  for i in 0 1 2 3 4; do
    click_button "$launcher" "$i"
    wait_window "${titles[$i]}" >/dev/null
    sleep 0.3
  done
  echo "$launcher"
}

# Closes the windows titled "$@", then waits for the hub to end with status 0.
close_all() {
  local title
  for title in "$@"; do
    close_window "$title"
  done
  expect_exit_0 "$hub" "$what"
}

# --- A 1366x768 screen: every window, frame and all, lies inside it. ---
start_display 1366x768
what="qorhq at 1366x768"
"$qorhq" >/dev/null 2>"$tmp/err.small" &
hub=$!
pids+=("$hub")
if launcher=$(open_all); then
  for title in "QOR HQ" "${titles[@]}"; do
    wid=$(visible_windows "$title" | head -n 1)
    [ -n "$wid" ] || continue
    poll 200 has_extents "$wid" || fail "$what: \"$title\" has no frame"
    read -r x y w h <<<"$(client_geometry "$wid")"
    read -r left right top bottom <<<"$(frame_extents "$wid")"
    if [ $((x - left)) -lt 0 ] || [ $((y - top)) -lt 0 ] || [ $((x + w + right)) -gt 1366 ] \
      || [ $((y + h + bottom)) -gt 768 ]; then
      fail "$what: \"$title\" at $x $y ${w}x$h (frame $left $right $top $bottom) leaves the screen"
    fi
  done
  # Where it fits, a window keeps its geometry on the small screen too.
  got=$(client_geometry "$(visible_windows "Untitled - QOR Notebook" | head -n 1)")
  [ "$got" = "100 100 600 400" ] || fail "$what: the notebook moved to $got"
  close_all "QOR HQ" "${titles[@]}"
else
  fail "$what: the launcher did not appear"
fi

# --- A 2x screen: the same layout at double size. ---
start_display 3840x2400 192
what="qorhq at 2x"
"$qorhq" >/dev/null 2>"$tmp/err.2x" &
hub=$!
pids+=("$hub")
if launcher=$(wait_window "QOR HQ"); then
  got=$(client_geometry "$launcher")
  [ "$got" = "500 400 2720 1600" ] \
    || fail "$what: the launcher is at $got, expected 500 400 2720 1600"
  scale=2
  click_button "$launcher" 2
  if mail=$(wait_window "QOR - Mail Client"); then
    got=$(client_geometry "$mail")
    geometry_is "$got" "800 600 1200 1000+" \
      || fail "$what: the mail window is at $got, expected 800 600 1200 1000 (or taller)"
  fi
  close_all "QOR HQ" "QOR - Mail Client"
else
  fail "$what: the launcher did not appear"
fi

# --- Nothing left behind: the hub keeps no state between runs. ---
left=$(find "$hubhome" -mindepth 1; find "$hubxdg" -mindepth 2)
if [ -n "$left" ]; then
  fail "the hub left files in its home or XDG folders:"
  head -n 40 <<<"$left" >&2
fi

if [ "$failures" -ne 0 ]; then
  echo "--- qorhq's standard error (first session) ---" >&2
  head -n 40 "$tmp/err" >&2
  exit 1
fi
echo "PASS: end-to-end smoke test"
