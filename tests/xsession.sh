# Sourced by the tests that drive real windows: an X server of their own with the openbox window
# manager, waits that poll, and ending what they started. The caller provides $tmp (a folder of
# its own) and die(), and keeps the pids of what it starts in pids; on exit they are ended, the
# display stopped and $tmp removed.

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

# Ends the caller's own processes "$@", by pid, and waits for them.
end_processes() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "$@"; do
    wait "$pid" 2>/dev/null
  done
}

pids=()
display_pids=()
end_session() {
  end_processes "${pids[@]}"
  stop_display
  rm -rf "$tmp"
}
trap end_session EXIT

stop_display() {
  end_processes "${display_pids[@]}"
  display_pids=()
}

# An X server of its own (WxH, optionally a DPI) with openbox on it, replacing the one started
# before; Xvfb picks a free display number itself and says which once it listens. Only its local
# socket: no TCP. Exports DISPLAY.
start_display() {
  local size=$1 dpi=${2:-96} number
  stop_display
  rm -f "$tmp/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${size}x24" -dpi "$dpi" \
    3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  display_pids+=($!)
  poll 100 grep -q '[0-9]' "$tmp/display" || die "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  number=$(head -n 1 "$tmp/display")
  export DISPLAY=":$number"
  # openbox keeps its own files out of the tested program's home folder.
  mkdir -p "$tmp/wmhome"
  HOME="$tmp/wmhome" XDG_CACHE_HOME="$tmp/wmhome/cache" XDG_CONFIG_HOME="$tmp/wmhome/config" \
    openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
  display_pids+=($!)
  poll 100 xprop -root -notype _NET_SUPPORTING_WM_CHECK || die "openbox did not start"
  # Up to 30 s: on two busy cores openbox has taken more than 5 s to take over the screen.
  poll 300 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" \
    || die "openbox not ready: $(cat "$tmp/openbox.log")"
}
