#!/bin/sh
# Runs the send-path benchmarks with the receiver in another network
# namespace across a veth pair (as viewers on a real link would be).
# Needs root; makes and removes the namespace "vxbench".
set -e
bench=${1:?usage: veth_send.sh <bench_webrtc_transport>}
. "$(dirname "$0")/veth_pair.sh"
cleanup() {
  [ -n "$rx" ] && kill "$rx" 2>/dev/null || true
  veth_down
}
trap cleanup EXIT
veth_up vxbench vxb0 10.213.0.1 10.213.0.2
ip netns exec vxbench /usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 25)
s.bind(("10.213.0.2", 9999))
while True:
    s.recv(65536)
' &
rx=$!
sleep 0.5
VARNIX_BENCH_DEST="10.213.0.2 9999" "$bench" --benchmark_filter=FramePath --benchmark_min_time=0.5
