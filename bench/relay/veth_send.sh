#!/bin/sh
# Runs the send-path benchmarks with the receiver in another network
# namespace across a veth pair (as viewers on a real link would be).
# Needs root; makes and removes the namespace "vxbench".
set -e
bench=${1:?usage: veth_send.sh <bench_webrtc_transport>}
ns=vxbench
cleanup() {
  [ -n "$rx" ] && kill "$rx" 2>/dev/null || true
  ip netns del $ns 2>/dev/null || true
  ip link del vxb0 2>/dev/null || true
}
trap cleanup EXIT
cleanup
ip netns add $ns
ip link add vxb0 type veth peer name vxb1
ip link set vxb1 netns $ns
ip addr add 10.213.0.1/24 dev vxb0
ip link set vxb0 up
ip -n $ns addr add 10.213.0.2/24 dev vxb1
ip -n $ns link set vxb1 up
ip -n $ns link set lo up
ip netns exec $ns /usr/bin/python3 -c '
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
