#!/usr/bin/env bash
# Installs the hub into a DESTDIR and checks the tree: exactly the binary, the desktop entry, the
# hicolor icons (each PNG of its folder's size), the AppStream metainfo, the manual page and the
# copyright and changelog; the entry and the metainfo pass desktop-file-validate and appstreamcli,
# and they name the installed binary and icon; the compressed documents are whole.
# Usage: install.sh <build dir> <desktop id>
set -uo pipefail
build=$1
id=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in cmake desktop-file-validate appstreamcli od; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is missing (scripts/setup installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qorinstall.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
root="$tmp/root"
mkdir -p "$root"
if ! DESTDIR="$root" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi

sizes=(16 22 24 32 48 64 128 256)
expected=(
  usr/bin/qorhq
  "usr/share/applications/$id.desktop"
  "usr/share/metainfo/$id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$id.svg"
  usr/share/man/man1/qorhq.1.gz
  usr/share/doc/qorhq/copyright
  usr/share/doc/qorhq/changelog.gz
)
for size in "${sizes[@]}"; do
  expected+=("usr/share/icons/hicolor/${size}x$size/apps/$id.png")
done
printf '%s\n' "${expected[@]}" | sort >"$tmp/expected"
(cd "$root" && find . -type f | sed 's|^\./||' | sort) >"$tmp/installed"
if ! cmp -s "$tmp/expected" "$tmp/installed"; then
  fail "the installed files differ from the expected ones (< expected, > installed):"
  diff "$tmp/expected" "$tmp/installed" >&2
fi

[ -x "$root/usr/bin/qorhq" ] || fail "usr/bin/qorhq is not executable"

# Width and height from the PNG header (IHDR, big-endian at bytes 16 and 20).
png_size() {
  local w h
  read -r w h <<<"$(od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4,
    $5*16777216 + $6*65536 + $7*256 + $8}')"
  echo "${w}x$h"
}
for size in "${sizes[@]}"; do
  png="$root/usr/share/icons/hicolor/${size}x$size/apps/$id.png"
  [ -f "$png" ] || continue
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || fail "$png is not a PNG"
  got=$(png_size "$png")
  [ "$got" = "${size}x$size" ] || fail "the ${size}x$size icon is $got"
done
svg="$root/usr/share/icons/hicolor/scalable/apps/$id.svg"
[ -f "$svg" ] && ! grep -q '<svg' "$svg" && fail "$svg is no SVG"

for doc in usr/share/man/man1/qorhq.1.gz usr/share/doc/qorhq/changelog.gz; do
  [ -f "$root/$doc" ] && ! gzip -t "$root/$doc" 2>/dev/null && fail "$doc is no whole gzip file"
done

desktop="$root/usr/share/applications/$id.desktop"
metainfo="$root/usr/share/metainfo/$id.metainfo.xml"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" >"$tmp/dfv" 2>&1 \
    || { cat "$tmp/dfv" >&2; fail "desktop-file-validate"; }
  grep -E '^[^:]*: (error|warning):' "$tmp/dfv" >&2 && fail "desktop-file-validate warns"
  key() { sed -n "s/^$1=//p" "$desktop"; }
  [ "$(key Type)" = Application ] || fail "the desktop entry is not an application"
  [ "$(key Name)" = "QOR HQ" ] || fail "the desktop entry's name is \"$(key Name)\""
  exec_line=$(key Exec)
  [ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not the installed binary"
  [ "$(key Icon)" = "$id" ] || fail "Icon=$(key Icon), expected the installed icon $id"
  categories=";$(key Categories)"
  for category in Office Network; do
    [[ "$categories" == *";$category;"* ]] || fail "Categories=$(key Categories) lacks $category"
  done
fi
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net "$metainfo" >"$tmp/asv" 2>&1 \
    || { cat "$tmp/asv" >&2; fail "appstreamcli validate"; }
  grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" \
    || fail "the metainfo does not launch $id.desktop"
  grep -q '<binary>qorhq</binary>' "$metainfo" || fail "the metainfo does not provide qorhq"
fi
# The whole tree as a software centre reads it: entry, metainfo and icons together.
appstreamcli validate-tree --no-net "$root/usr" >"$tmp/tree" 2>&1 \
  || { cat "$tmp/tree" >&2; fail "appstreamcli validate-tree"; }

[ "$failures" -eq 0 ] || exit 1
echo "PASS: the installed tree"
