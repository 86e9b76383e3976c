#!/usr/bin/env bash
# The viewer poll's figures (viewer_poll_bench) in a network namespace of its
# own: the relay's ports are fixed, and the viewers' address 10.77.0.1 sits
# on lo beside 127.0.0.1. Private data and temporary folders.
# Usage: bench/shell/viewer_poll_bench.sh [build folder] [sessions] [polls]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/linux}
if [ -z "${VIEWER_POLL_BENCH_NETNS:-}" ]; then
  exec unshare -n env VIEWER_POLL_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
ulimit -n 4096 2>/dev/null || true
"$build/bench/shell/viewer_poll_bench" "${2:-200}" "${3:-300}"
