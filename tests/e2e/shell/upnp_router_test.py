#!/usr/bin/env python3
"""The gateway client against real routers' software: a LAN namespace "lan"
(192.168.77.2) behind "router" (192.168.77.1 on lan0, 45.67.89.10 on its WAN
veth wan0 towards "isp" 45.67.89.1). In three worlds, each one run of the
test program in "lan": miniupnpd as the gateway (with `upnpc` as the
independent check), the stand-in device of tools/upnpstub that answers
garbage, and no router at all. The namespaces live on a private /run/netns
and end with the test.

Usage: upnp_router_test.py <test program> <source folder>"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import netns  # noqa: E402

NEEDED = ("miniupnpd", "upnpc", "nft", "ip")

MINIUPNPD_CONF = """ext_ifname=wan0
listening_ip=lan0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
friendly_name=Heimrouter im Test
uuid=3b7c0d0e-5a52-4b8e-9d43-1f0e6d5a2c11
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""

# The chains that miniupnpd's nftables backend fills (its default names).
MINIUPNPD_NFT = """table inet filter {
 chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
 chain miniupnpd { }
 chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
 chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
 chain prerouting_miniupnpd { }
 chain postrouting_miniupnpd { }
}
"""


def sh(ns, line, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", "set -e; " + line], check=True, **kw)


def topology():
    for ns in ("lan", "router", "isp"):
        subprocess.run(["ip", "netns", "add", ns], check=True)
        sh(ns, "ip link set lo up")
    subprocess.run(["ip", "link", "add", "eth0", "netns", "lan", "type", "veth", "peer", "name", "lan0", "netns",
                    "router"], check=True)
    subprocess.run(["ip", "link", "add", "wan0", "netns", "router", "type", "veth", "peer", "name", "eth0", "netns",
                    "isp"], check=True)
    sh("lan", "ip addr add 192.168.77.2/24 dev eth0; ip link set eth0 up; ip route add default via 192.168.77.1")
    sh("router", "ip addr add 192.168.77.1/24 dev lan0; ip addr add 45.67.89.10/24 dev wan0; ip link set lan0 up; "
       "ip link set wan0 up; ip route add default via 45.67.89.1; sysctl -qw net.ipv4.ip_forward=1")
    sh("isp", "ip addr add 45.67.89.1/24 dev eth0; ip link set eth0 up")
    # IPv6 for the pinholes: a global prefix on the LAN and on the WAN side.
    sh("lan", "ip -6 addr add 2001:db8:77::2/64 dev eth0 nodad; ip -6 route add default via 2001:db8:77::1")
    sh("router", "ip -6 addr add 2001:db8:77::1/64 dev lan0 nodad; ip -6 addr add 2001:db8:45::10/64 dev wan0 nodad; "
       "sysctl -qw net.ipv6.conf.all.forwarding=1")


def run_world(program, world, env_extra=None, tests="*"):
    env = dict(os.environ, VARNIX_UPNP_WORLD=world, **(env_extra or {}))
    print("--- world: %s" % world, flush=True)
    return subprocess.run(["ip", "netns", "exec", "lan", program, "--gtest_brief=1", "--gtest_filter=" + tests],
                          env=env).returncode


def wait_for(check, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return
        time.sleep(0.1)
    raise SystemExit("%s did not come up" % what)


def inside(program, source):
    topology()
    status = 0
    work = tempfile.mkdtemp(prefix="vx-upnp-")
    try:
        # miniupnpd as the gateway (mappings only for the asking address).
        subprocess.run(["ip", "netns", "exec", "router", "nft", "-f", "-"], input=MINIUPNPD_NFT.encode(), check=True)
        conf = os.path.join(work, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(MINIUPNPD_CONF)
        errors = open(os.path.join(work, "miniupnpd.log"), "w")
        daemon = subprocess.Popen(["ip", "netns", "exec", "router", "miniupnpd", "-d", "-f", conf, "-P",
                                   os.path.join(work, "miniupnpd.pid")], stdout=errors, stderr=errors)
        try:
            wait_for(lambda: "HTTP listening" in open(errors.name).read(), 10, "miniupnpd")
            failed = run_world(program, "miniupnpd", None, "MiniUpnpd.*")
        finally:
            daemon.terminate()
            daemon.wait(10)
        if failed:
            print(open(errors.name).read()[-4000:])
        status |= failed

        # The device that answers garbage, in the router's place.
        log = os.path.join(work, "standin.log")
        device = subprocess.Popen(["ip", "netns", "exec", "router", sys.executable,
                                   os.path.join(source, "tools", "upnpstub", "upnp_device.py"), "192.168.77.1", log])
        try:
            wait_for(lambda: os.path.exists(log), 10, "the stand-in device")
            status |= run_world(program, "garbage", {"VARNIX_UPNP_STANDIN_LOG": log}, "GarbageDevice.*")
        finally:
            device.terminate()
            device.wait(10)

        # No router at all.
        status |= run_world(program, "none", None, "NoRouter.*")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


def main():
    program, source = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        sys.exit(1 if inside(program, source) else 0)
    missing = [p for p in NEEDED if not shutil.which(p)]
    if not netns.nat_world_available() or missing:
        print("skipped: %s" % (", ".join(missing) or netns.NO_NAT_WORLD))
        sys.exit(77)
    sys.exit(netns.run_in_nat_world([sys.executable, os.path.abspath(__file__), program, source, "--inside"]))


if __name__ == "__main__":
    main()
