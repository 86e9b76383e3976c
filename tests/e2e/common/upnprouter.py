"""A home network for the gateway tests, in named namespaces (call inside
netns.run_in_nat_world): "lan" (192.168.77.2) behind "router" (192.168.77.1
on lan0, the WAN address on its veth wan0) towards "isp" (the WAN's other
end), where the internet's servers run. The router may masquerade the LAN
(cone: the source port kept; symmetric: a random port per peer), and may give
the LAN a global IPv6 prefix. miniupnpd serves as the router's gateway
device, with `upnpc` in "lan" as the independent check of its mappings.
"""
import os
import subprocess
import time

LAN, ROUTER = "192.168.77.2", "192.168.77.1"
WAN, ISP = "45.67.89.10", "45.67.89.1"
LAN6, ROUTER6 = "2001:db8:77::2", "2001:db8:77::1"

# Mappings only for the asking address and its own ports; `rules` go first.
MINIUPNPD_CONF = """ext_ifname=wan0
listening_ip=lan0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
friendly_name=Heimrouter im Test
uuid=3b7c0d0e-5a52-4b8e-9d43-1f0e6d5a2c11
{rules}allow 1024-65535 192.168.77.0/24 1024-65535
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


def cmd(ns, argv):
    return ["ip", "netns", "exec", ns] + list(argv)


def sh(ns, line, **kw):
    return subprocess.run(cmd(ns, ["sh", "-c", "set -e; " + line]), check=True, **kw)


def nft(ns, ruleset):
    subprocess.run(cmd(ns, ["nft", "-f", "-"]), input=ruleset.encode(), check=True)


def topology(wan=WAN, isp=ISP, ipv6=True, nat=None):
    """The three namespaces; wan/isp the /24 addresses of the WAN link; nat
    None, "cone" or "symmetric"."""
    for ns in ("lan", "router", "isp"):
        subprocess.run(["ip", "netns", "add", ns], check=True)
        sh(ns, "ip link set lo up")
    subprocess.run(["ip", "link", "add", "eth0", "netns", "lan", "type", "veth", "peer", "name", "lan0", "netns",
                    "router"], check=True)
    subprocess.run(["ip", "link", "add", "wan0", "netns", "router", "type", "veth", "peer", "name", "eth0", "netns",
                    "isp"], check=True)
    sh("lan", "ip addr add %s/24 dev eth0; ip link set eth0 up; ip route add default via %s" % (LAN, ROUTER))
    sh("router", "ip addr add %s/24 dev lan0; ip addr add %s/24 dev wan0; ip link set lan0 up; "
       "ip link set wan0 up; ip route add default via %s; sysctl -qw net.ipv4.ip_forward=1" % (ROUTER, wan, isp))
    sh("isp", "ip addr add %s/24 dev eth0; ip link set eth0 up" % isp)
    if ipv6:
        # A global prefix on the LAN and on the WAN side.
        sh("lan", "ip -6 addr add %s/64 dev eth0 nodad; ip -6 route add default via %s" % (LAN6, ROUTER6))
        sh("router", "ip -6 addr add %s/64 dev lan0 nodad; ip -6 addr add 2001:db8:45::10/64 dev wan0 nodad; "
           "sysctl -qw net.ipv6.conf.all.forwarding=1" % ROUTER6)
    else:
        sh("lan", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1")
    if nat:
        masquerade = "masquerade fully-random" if nat == "symmetric" else "masquerade"
        nft("router", "table ip lannat {\n chain post { type nat hook postrouting priority 110; "
            "oifname \"wan0\" %s; }\n}" % masquerade)


def wait_for(check, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return
        time.sleep(0.1)
    raise SystemExit("%s did not come up" % what)


class Miniupnpd:
    """miniupnpd on the router while the block runs; its debug log (every
    search and request that reached it) in `log`."""

    def __init__(self, work, rules=""):
        self.work, self.rules = work, rules
        self.log = os.path.join(work, "miniupnpd.log")

    def __enter__(self):
        nft("router", MINIUPNPD_NFT)
        conf = os.path.join(self.work, "miniupnpd.conf")
        with open(conf, "w") as f:
            f.write(MINIUPNPD_CONF.format(rules=self.rules))
        out = open(self.log, "w")
        self.proc = subprocess.Popen(cmd("router", ["miniupnpd", "-d", "-f", conf, "-P",
                                                    os.path.join(self.work, "miniupnpd.pid")]),
                                     stdout=out, stderr=out)
        wait_for(lambda: "HTTP listening" in self.text(), 10, "miniupnpd")
        return self

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            # It takes its leave of the LAN first; a loaded machine can make that slow.
            self.proc.kill()
            self.proc.wait(10)
        subprocess.run(cmd("router", ["nft", "delete", "table", "inet", "filter"]))


def upnpc_list():
    """What `upnpc -l` in "lan" prints."""
    return subprocess.run(cmd("lan", ["upnpc", "-l"]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, errors="replace").stdout
