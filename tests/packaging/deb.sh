#!/usr/bin/env bash
# Builds the Debian package of this build tree with cpack (nothing is compiled again) and checks
# it: the control fields, the description against the metainfo's, the files against what
# `cmake --install --prefix /usr` lays out, lintian, that apt can resolve its dependencies, and
# that the binary unpacked from it starts on an X screen and exits with status 0 once its window
# is closed.
# Usage: deb.sh <build dir> <source dir> <project version> <desktop id>
set -uo pipefail
build=$1
src=$2
version=$3
id=$4

# Lintian's warnings that are accepted, each with its reason, as "tag|reason". None today: a
# warning not listed here fails the test, as every error does.
kept_warnings=()

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in cpack cmake dpkg dpkg-deb dpkg-shlibdeps file lintian apt-get python3 Xvfb openbox \
  xdotool xprop; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qordeb.XXXXXX") || exit 1
# poll, end_processes, start_display and stop_display; ends pids and the display at exit.
source "$(dirname "${BASH_SOURCE[0]}")/../xsession.sh"

# --- The package, in a folder of its own. ---
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  die "cpack failed"
fi
debs=("$tmp"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "qorhq_${version}_$arch.deb" ] \
  || fail "the package is named $(basename "$deb"), expected qorhq_${version}_$arch.deb"
echo "--- control ---"
dpkg-deb -f "$deb" | tee "$tmp/control"

# --- Control fields. ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qorhq ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
[ -n "$(field Priority)" ] || fail "no Priority"
depends=$(field Depends)
for library in 'libqt5webengine(widgets|core)5' 'libgmime-3\.0-'; do
  grep -Eq "(^|, )$library" <<<"$depends" || fail "Depends names no ${library//\\/}: $depends"
done
# The synopsis and the long description say what the metainfo says, word for word.
/usr/bin/python3 - "$src/data/$id.metainfo.xml" "$tmp/control" <<'EOF' || fail "the description is not the metainfo's"
import re, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
summary = root.findtext("summary").strip()
words = []
for element in root.find("description").iter():
    if element.tag in ("p", "li"):
        words += "".join(element.itertext()).split()
control = open(sys.argv[2], encoding="utf-8").read()
synopsis, long = re.search(r"^Description: (.*)\n((?: .*\n)*)", control, re.M).groups()
shown = [w for line in long.splitlines() for w in line.split() if w not in (".", "-")]
ok = True
if synopsis != summary:
    print(f"synopsis {synopsis!r}, metainfo summary {summary!r}", file=sys.stderr)
    ok = False
if shown != words:
    print(f"long description {' '.join(shown)!r}\n metainfo {' '.join(words)!r}", file=sys.stderr)
    ok = False
too_long = [line for line in long.splitlines() if len(line) > 80]
if too_long:
    print(f"lines over 80 columns: {too_long}", file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
EOF

# --- Its files: those of the installed tree, with the same modes and contents (the binary
# stripped of its debugging information). ---
mkdir -p "$tmp/root"
if ! DESTDIR="$tmp/root" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  die "cmake --install failed"
fi
(cd "$tmp/root" && find . ! -type d -printf '%M %p\n' | sort -k2) >"$tmp/installed"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6}' | sort -k2 >"$tmp/packaged"
if ! cmp -s "$tmp/installed" "$tmp/packaged"; then
  fail "the package's files differ from the installed tree (< installed, > package):"
  diff "$tmp/installed" "$tmp/packaged" >&2
fi
dpkg-deb -x "$deb" "$tmp/unpacked" || die "dpkg-deb -x failed"
while read -r _ path; do
  [ -f "$tmp/unpacked/$path" ] || continue
  if file -b "$tmp/root/$path" | grep -q '^ELF'; then
    file -b "$tmp/unpacked/$path" | grep -q ', stripped' || fail "$path is not stripped in the package"
  else
    cmp -s "$tmp/root/$path" "$tmp/unpacked/$path" || fail "$path differs from the installed one"
  fi
done <"$tmp/installed"

# --- lintian: no error, no warning but those kept above. ---
lintian --fail-on none "$deb" >"$tmp/lintian" 2>"$tmp/lintian.err" \
  || { cat "$tmp/lintian.err" >&2; die "lintian could not check the package"; }
echo "--- lintian ---"
cat "$tmp/lintian"
while read -r line; do
  tag=$(awk '{print $3}' <<<"$line")
  kept=no
  for entry in "${kept_warnings[@]}"; do
    [ "${line:0:1}" = W ] && [ "${entry%%|*}" = "$tag" ] && kept=yes
  done
  [ "$kept" = yes ] || fail "lintian: $line"
done < <(grep -E '^[EW]: ' "$tmp/lintian")

# --- apt resolves what it depends on, from what this machine has and knows. ---
if apt-get install --simulate -o Debug::NoLocking=1 "$deb" >"$tmp/apt" 2>&1; then
  grep -Eq "^Inst qorhq |qorhq is already the newest version" "$tmp/apt" \
    || { cat "$tmp/apt" >&2; fail "apt-get would not install qorhq"; }
else
  cat "$tmp/apt" >&2
  fail "apt-get install --simulate failed"
fi

# --- The unpacked binary on an X screen with a window manager: it shows its launcher and ends
# with status 0 when that, its only window, is closed. ---
start_display 1920x1200
export QT_QPA_PLATFORM=xcb

"$tmp/unpacked/usr/bin/qorhq" >"$tmp/hub.out" 2>"$tmp/hub.err" &
hub=$!
pids+=("$hub")
launcher_window() { xdotool search --onlyvisible --name '^QOR HQ$' 2>/dev/null | head -n 1; }
has_launcher() { [ -n "$(launcher_window)" ]; }
if poll 300 has_launcher; then
  [ "$(xdotool getwindowpid "$(launcher_window)")" = "$hub" ] \
    || fail "the launcher on the screen is not the unpacked binary's"
  # Closed as a user does, through the frame (openbox's alt+F4); a second press where the first
  # came while the window manager was still settling the focus.
  for _ in 1 2; do
    wid=$(launcher_window)
    [ -n "$wid" ] || break
    xdotool windowactivate --sync "$wid" >/dev/null 2>&1
    xdotool key --clearmodifiers alt+F4
    poll 100 eval "! kill -0 $hub" && break
  done
  if poll 300 eval "! kill -0 $hub"; then
    wait "$hub"
    rc=$?
    [ "$rc" -eq 0 ] || fail "the unpacked qorhq exited with status $rc"
  else
    fail "the unpacked qorhq still runs after its window was closed"
  fi
else
  fail "the unpacked qorhq showed no launcher window"
fi
if [ "$failures" -ne 0 ]; then
  echo "--- the unpacked qorhq's standard error ---" >&2
  head -n 40 "$tmp/hub.err" >&2
  exit 1
fi
echo "PASS: the Debian package"
