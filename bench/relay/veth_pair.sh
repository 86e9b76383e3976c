# Sourced by the veth benchmark scripts: a network namespace joined to this
# one by a veth pair. veth_up <namespace> <device> <host address> <namespace address>
# (/24 each); veth_down removes both. Needs root.
veth_down() {
  ip netns del "$veth_ns" 2>/dev/null || true
  ip link del "$veth_dev" 2>/dev/null || true
}

veth_up() {
  veth_ns=$1
  veth_dev=$2
  veth_down
  ip netns add "$veth_ns"
  ip link add "$veth_dev" type veth peer name "${veth_dev}p"
  ip link set "${veth_dev}p" netns "$veth_ns"
  ip addr add "$3/24" dev "$veth_dev"
  ip link set "$veth_dev" up
  ip -n "$veth_ns" addr add "$4/24" dev "${veth_dev}p"
  ip -n "$veth_ns" link set "${veth_dev}p" up
  ip -n "$veth_ns" link set lo up
}
