#!/usr/bin/env bash
# The viewer server's figures: "/cfg" under 64 concurrent clients (wrk, 4
# threads, 10 s, two rounds), side by side in the same run with python3's
# http.server serving a file of the same bytes from the same machine; the
# WHEP proxy's added time (viewer_bench); the broadcast's start latency
# (broadcast_bench). Runs in a network namespace of its own, so the fixed
# ports are private, with private data and temporary folders.
# Usage: bench/shell/viewer_bench.sh [build folder]   (default build/linux)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/linux}
bench=$build/bench/shell/viewer_bench
if [ -z "${VIEWER_BENCH_NETNS:-}" ]; then
  exec unshare -n env VIEWER_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"

mkdir -p "$work/static"
mkfifo "$work/hold"
"$bench" --serve 8787 < "$work/hold" > "$work/serve.out" &
exec 3> "$work/hold"
for _ in $(seq 50); do grep -q listening "$work/serve.out" 2>/dev/null && break; sleep 0.1; done
curl -s http://127.0.0.1:8787/cfg > "$work/static/cfg"
(cd "$work/static" && exec python3 -m http.server 8000 --bind 127.0.0.1 > /dev/null 2>&1 3>&-) &
for _ in $(seq 50); do curl -sf http://127.0.0.1:8000/cfg > /dev/null && break; sleep 0.1; done

rate() { wrk -t4 -c64 -d10s "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "GET /cfg, 64 connections, wrk -t4 -c64 -d10s ($(wc -c < "$work/static/cfg") bytes)"
viewer=$(rate http://127.0.0.1:8787/cfg)
python=$(rate http://127.0.0.1:8000/cfg)
viewer2=$(rate http://127.0.0.1:8787/cfg)
python2=$(rate http://127.0.0.1:8000/cfg)
echo "  viewer server:          $viewer  $viewer2 requests/s"
echo "  python3 -m http.server: $python  $python2 requests/s"
awk -v a="$viewer" -v b="$viewer2" -v c="$python" -v d="$python2" \
  'BEGIN { printf "  ratio (viewer / python, each pair): %.2fx  %.2fx\n", a / c, b / d }'
exec 3>&-
wait %1 2>/dev/null || true
"$bench"
"$build/bench/shell/broadcast_bench"
