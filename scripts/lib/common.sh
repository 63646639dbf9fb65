# Sourced by the scripts beside it (not run): configuring and building a tree, a script's usage
# text, and the maker's host:port. Set-up and build reports go to standard error, so that a
# script's standard output stays its own (the hub's trace lines, a state folder).

qor_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# qor_build DIR TARGET [CMAKE ARGS...]: configures DIR (Ninja, RelWithDebInfo unless the
# arguments say otherwise) and builds TARGET in it, or everything when TARGET is "all".
qor_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S "$qor_top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
  if [ "$target" = all ]; then
    cmake --build "$dir" -j"$(nproc)" >&2
  else
    cmake --build "$dir" --target "$target" -j"$(nproc)" >&2
  fi
}

# qor_usage SCRIPT: prints the indented lines under "# Usage:" in the script's header comment,
# then exits with status 2.
qor_usage() {
  awk '/^# Usage:/ { on = 1; next }
       on && /^#  / { sub(/^#   ?/, ""); print; next }
       on { exit }' "$1" >&2
  exit 2
}

# qor_split_host_port HOST[:PORT]: sets qor_host and qor_port (80 when none is given); an IPv6
# address is written in brackets, [::1]:8471, and comes out without them.
qor_split_host_port() {
  local authority=$1
  case "$authority" in
    \[*\]:*) qor_host=${authority%]:*}; qor_port=${authority##*]:} ;;
    \[*\]) qor_host=${authority%]}; qor_port=80 ;;
    *:*) qor_host=${authority%:*}; qor_port=${authority##*:} ;;
    *) qor_host=$authority; qor_port=80 ;;
  esac
  qor_host=${qor_host#[}
}
