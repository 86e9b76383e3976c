#!/bin/sh
# Runs bench_relay_fanout with the load viewers in another network namespace
# across a veth pair. Needs root; makes and removes the namespace "vxrelaybench".
# Usage: veth_relay.sh <bench_relay_fanout> [viewers] [seconds] [fan-out threads]
set -e
bench=${1:?usage: veth_relay.sh <bench_relay_fanout> [viewers] [seconds] [threads]}
shift
. "$(dirname "$0")/veth_pair.sh"
trap veth_down EXIT
veth_up vxrelaybench vxr0 10.213.1.1 10.213.1.2
VARNIX_BENCH_NETNS=vxrelaybench "$bench" "$@"
