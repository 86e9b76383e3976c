#!/bin/sh
# Runs bench_relay_fanout with the load viewers in another network namespace
# across a veth pair. Needs root; makes and removes the namespace "vxrelaybench".
# Usage: veth_relay.sh <bench_relay_fanout> [viewers] [seconds] [fan-out threads]
set -e
bench=${1:?usage: veth_relay.sh <bench_relay_fanout> [viewers] [seconds] [threads]}
shift
ns=vxrelaybench
cleanup() {
  ip netns del $ns 2>/dev/null || true
  ip link del vxr0 2>/dev/null || true
}
trap cleanup EXIT
cleanup
ip netns add $ns
ip link add vxr0 type veth peer name vxr1
ip link set vxr1 netns $ns
ip addr add 10.213.1.1/24 dev vxr0
ip link set vxr0 up
ip -n $ns addr add 10.213.1.2/24 dev vxr1
ip -n $ns link set vxr1 up
ip -n $ns link set lo up
VARNIX_BENCH_NETNS=$ns "$bench" "$@"
