#!/usr/bin/env bash
# The Windows build's files as far as they can be checked here: vcpkg.json and CMakePresets.json
# parse and name what the build needs, CMake accepts the presets, and the icon holds every
# Windows size. The Linux preset configures exactly the build this tree was configured as
# (scripts/test's), compared cache entry by cache entry.
# Usage: presets.sh <source dir> <build dir> <project version>
set -uo pipefail
src=$1
build=$2
version=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in cmake python3 icotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qorpresets.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 - "$src" "$version" <<'EOF' || fail "vcpkg.json or CMakePresets.json"
import json, sys
src, version = sys.argv[1], sys.argv[2]
problems = []
def load(name):
    try:
        with open(f"{src}/{name}", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        problems.append(f"{name}: {e}")
        return {}

manifest = load("vcpkg.json")
if manifest.get("name") != "qorhq":
    problems.append(f"vcpkg.json: name {manifest.get('name')!r}")
if manifest.get("version") != version:
    problems.append(f"vcpkg.json: version {manifest.get('version')!r}, the project's is {version}")
ports = {d if isinstance(d, str) else d.get("name") for d in manifest.get("dependencies", [])}
for port in ("qt5-base", "qt5-webengine", "gmime", "glib", "pkgconf"):
    if port not in ports:
        problems.append(f"vcpkg.json: no {port}")

presets = load("CMakePresets.json")
configure = {p.get("name"): p for p in presets.get("configurePresets", [])}
windows = configure.get("windows-msvc-x64", {})
if not windows:
    problems.append("CMakePresets.json: no configure preset windows-msvc-x64")
generator = windows.get("generator", "")
if not (generator.startswith("Visual Studio") or generator.startswith("Ninja")):
    problems.append(f"windows-msvc-x64: generator {generator!r}")
if not windows.get("toolchainFile", "").endswith("/scripts/buildsystems/vcpkg.cmake"):
    problems.append(f"windows-msvc-x64: toolchain {windows.get('toolchainFile')!r}, not vcpkg's")
cache = windows.get("cacheVariables", {})
builds = [b for b in presets.get("buildPresets", []) if b.get("configurePreset") == "windows-msvc-x64"]
release = cache.get("CMAKE_BUILD_TYPE") == "Release" or (
    cache.get("CMAKE_CONFIGURATION_TYPES") == "Release"
    and builds and all(b.get("configuration") == "Release" for b in builds))
if not release:
    problems.append("windows-msvc-x64: not a Release build")
packages = [p for p in presets.get("packagePresets", []) if p.get("configurePreset") == "windows-msvc-x64"]
if not any(set(p.get("generators", [])) & {"NSIS", "WIX"} for p in packages):
    problems.append("windows-msvc-x64: no package preset for NSIS or WiX")
linux = configure.get("linux-test", {})
if linux.get("binaryDir") != "${sourceDir}/build-test":
    problems.append(f"linux-test: binary folder {linux.get('binaryDir')!r}, not build-test")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# CMake's own reading of the presets: their schema, and that the Linux one is offered here.
(cd "$src" && cmake --list-presets=all) >"$tmp/presets" 2>&1 \
  || { cat "$tmp/presets" >&2; fail "cmake does not accept CMakePresets.json"; }
grep -q '"linux-test"' "$tmp/presets" || fail "cmake offers no linux-test preset: $(cat "$tmp/presets")"

# The same configure as this tree's, but for the binary folder and the maker's host (a port of
# each test run's own).
maker=$(sed -n 's/^QOR_MAKER_HOST:STRING=//p' "$build/CMakeCache.txt")
if (cd "$src" && cmake --preset linux-test -B "$tmp/preset" -DQOR_MAKER_HOST="$maker") \
  >"$tmp/configure.log" 2>&1; then
  # Every cache entry (the advanced ones too) but those naming the binary folder itself.
  entries() {
    cmake -N -LA "$1" 2>/dev/null | grep -v -F "$1"
    grep -E '^CMAKE_(GENERATOR|GENERATOR_PLATFORM|GENERATOR_TOOLSET):' "$1/CMakeCache.txt"
  }
  entries "$build" >"$tmp/tree"
  entries "$tmp/preset" >"$tmp/from-preset"
  grep -q '^QOR_WERROR:BOOL=' "$tmp/tree" || fail "no cache entries read from $build"
  if ! cmp -s "$tmp/tree" "$tmp/from-preset"; then
    fail "the linux-test preset configures another build than this tree's (< tree, > preset):"
    diff "$tmp/tree" "$tmp/from-preset" >&2
  fi
else
  cat "$tmp/configure.log" >&2
  fail "cmake --preset linux-test failed"
fi

# The Windows icon: one image of each size Windows shows, 16 to 256 pixels.
if icotool -l "$src/data/qorhq.ico" >"$tmp/ico" 2>&1; then
  for size in 16 24 32 48 64 128 256; do
    grep -q -- "--width=$size --height=$size " "$tmp/ico" || fail "qorhq.ico has no ${size}x$size image"
  done
else
  fail "qorhq.ico: $(cat "$tmp/ico")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "PASS: vcpkg.json, CMakePresets.json and the Windows icon"
