"""Network namespaces for the end-to-end tests that bind the system's fixed
ports (or give Chromium a veth pair), and the program that holds a port when
a test finds it taken.

run_in_netns() runs a program in a network namespace of its own: as root
through "unshare --net", otherwise through "unshare --net --map-root-user"
where the kernel allows user namespaces. The namespace ends with the
program, so a test killed on its timeout leaves nothing behind.
"""
import os
import shutil
import subprocess
import sys

NO_NETNS = "no network namespace of its own (needs root, or user namespaces, with unshare and ip)"

# Inside the namespace: a veth pair 10.214.0.1 (vx0, default route) /
# 10.214.0.2 (vx1).
_VETH = ("ip link add vx0 type veth peer name vx1; "
         "ip addr add 10.214.0.1/24 dev vx0; ip addr add 10.214.0.2/24 dev vx1; "
         "ip link set vx0 up; ip link set vx1 up; ip route add default dev vx0; ")

_prefix = []  # [] until probed, then [command prefix or None]


def _unshare():
    """The unshare command line that works here, or None."""
    if not _prefix:
        found = None
        if shutil.which("unshare") and shutil.which("ip"):
            forms = ([["unshare", "--net"]] if os.geteuid() == 0 else []) + [["unshare", "--net", "--map-root-user"]]
            for form in forms:
                probe = subprocess.run(form + ["ip", "link", "set", "lo", "up"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
                if probe.returncode == 0:
                    found = form
                    break
        _prefix.append(found)
    return _prefix[0]


def netns_available():
    return _unshare() is not None


def run_in_netns(argv, veth=False):
    """Runs argv in a new network namespace with loopback up (with veth, the
    veth pair above as well); returns its exit code."""
    script = "set -e; ip link set lo up; " + (_VETH if veth else "") + 'exec "$@"'
    return subprocess.run(_unshare() + ["sh", "-c", script, "sh"] + list(argv)).returncode


def _socket_inodes(proto, port):
    """Inodes of the sockets bound to a local port in this network namespace
    (tcp: all but the TIME_WAIT leftovers, which have inode 0)."""
    inodes = set()
    for table in (proto, proto + "6"):
        try:
            with open("/proc/net/" + table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] != "0":
                inodes.add(fields[9])
    return inodes


def _program(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode("utf-8", "replace")
        if argv0:
            return os.path.basename(argv0)
        with open("/proc/%s/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def port_holder(proto, port):
    """Who holds a local port ("tcp" or "udp"): e.g. "varnix-media-relay
    (pid 1234)", several joined by commas; None when the port is free."""
    inodes = _socket_inodes(proto, port)
    if not inodes:
        return None
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                holders.append("%s (pid %s)" % (_program(pid), pid))
                break
    return ", ".join(holders) or "a program of another user (socket inode %s)" % ", ".join(sorted(inodes))


def held_port_text(proto, port):
    """"port 8889/tcp is held by ..." or None when the port is free."""
    holder = port_holder(proto, port)
    return holder and "port %d/%s is held by %s" % (port, proto, holder)


# --- three namespaces behind a NAT -------------------------------------------

NO_NAT_WORLD = "no namespaces behind a NAT (needs root, unshare, ip and nft)"


def nat_world_available():
    return os.geteuid() == 0 and all(shutil.which(p) for p in ("unshare", "ip", "nft", "mount"))


def run_in_nat_world(argv):
    """Runs argv in a network and mount namespace of its own, where
    NatTopology can make its named namespaces: their names live on a private
    /run/netns, so nothing outlives the program and other tests' names do
    not collide. Returns the exit code."""
    script = ("set -e; mount --make-rprivate /; mkdir -p /run/netns; mount -t tmpfs vxnetns /run/netns; "
              "ip link set lo up; " + 'exec "$@"')
    return subprocess.run(["unshare", "--net", "--mount", "sh", "-c", script, "sh"] + list(argv)).returncode


def rerun_in_nat_world(needed, args):
    """Runs this script again with args and "--inside" in a NAT world (see
    run_in_nat_world) and returns its exit code; 77 (skipped) when one of the
    programs `needed` or the namespaces are missing."""
    missing = [p for p in needed if not shutil.which(p)]
    if missing or not nat_world_available():
        print("skipped: %s" % (", ".join(missing) or NO_NAT_WORLD))
        return 77
    return run_in_nat_world([sys.executable, os.path.abspath(sys.argv[0])] + list(args) + ["--inside"])


class NatTopology:
    """Namespaces "host" (the relay, 10.77.1.2) behind "router" (10.77.1.1
    inside, public 203.0.113.1, nftables masquerading), "internet"
    (203.0.113.2, where the servers run, and 198.51.100.1 towards the
    viewer) and "viewer" (198.51.100.2), which reaches only the internet
    side and, as most viewers, sits behind a stateful firewall (only answers
    to what it sent come in from the router; the servers' own replies pass).

    nat "cone": masquerading that keeps the source port (one public port per
    inside port, whoever the peer); "symmetric": fully random ports (a new
    public port per peer). forward_udp: a UDP port forwarded from the
    router's public address to the host. Call inside run_in_nat_world."""

    HOST, ROUTER_IN, ROUTER_PUBLIC = "10.77.1.2", "10.77.1.1", "203.0.113.1"
    INTERNET, INTERNET_VIEWER_SIDE, VIEWER = "203.0.113.2", "198.51.100.1", "198.51.100.2"

    def __init__(self, nat="cone", forward_udp=None):
        self.nat, self.forward_udp = nat, forward_udp

    @staticmethod
    def cmd(ns, argv):
        """argv run in one of the namespaces."""
        return ["ip", "netns", "exec", ns] + list(argv)

    def _in(self, ns, line):
        subprocess.run(self.cmd(ns, ["sh", "-c", "set -e; " + line]), check=True)

    def up(self):
        for ns in ("host", "router", "internet", "viewer"):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self._in(ns, "ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=1")
        for a, an, b, bn in (("eth0", "host", "r-in", "router"), ("r-out", "router", "i-r", "internet"),
                             ("i-v", "internet", "eth0", "viewer")):
            subprocess.run(["ip", "link", "add", a, "netns", an, "type", "veth", "peer", "name", b, "netns", bn],
                           check=True)
        self._in("host", "ip addr add %s/24 dev eth0; ip link set eth0 up; ip route add default via %s"
                 % (self.HOST, self.ROUTER_IN))
        self._in("router", "ip addr add %s/24 dev r-in; ip addr add %s/24 dev r-out; ip link set r-in up; "
                 "ip link set r-out up; ip route add default via %s; sysctl -qw net.ipv4.ip_forward=1"
                 % (self.ROUTER_IN, self.ROUTER_PUBLIC, self.INTERNET))
        self._in("internet", "ip addr add %s/24 dev i-r; ip addr add %s/24 dev i-v; ip link set i-r up; "
                 "ip link set i-v up; sysctl -qw net.ipv4.ip_forward=1" % (self.INTERNET, self.INTERNET_VIEWER_SIDE))
        self._in("viewer", "ip addr add %s/24 dev eth0; ip link set eth0 up; ip route add default via %s"
                 % (self.VIEWER, self.INTERNET_VIEWER_SIDE))
        masquerade = "masquerade fully-random" if self.nat == "symmetric" else "masquerade"
        rules = ["table ip nat {",
                 " chain post { type nat hook postrouting priority 100; oifname \"r-out\" %s; }" % masquerade]
        if self.forward_udp:
            rules.append(" chain pre { type nat hook prerouting priority -100; iifname \"r-out\" udp dport %d "
                         "dnat to %s:%d; }" % (self.forward_udp, self.HOST, self.forward_udp))
        rules.append("}")
        self._nft("router", "\n".join(rules))
        # The viewer's firewall, on the link in front of it: towards the
        # viewer only answers to what it sent pass.
        self._nft("internet", "table ip viewerfw {\n chain forward { type filter hook forward priority 0; policy accept;\n"
                  "  oifname \"i-v\" ct state established,related accept; oifname \"i-v\" drop; }\n}")

    def _nft(self, ns, ruleset):
        subprocess.run(self.cmd(ns, ["nft", "-f", "-"]), input=ruleset.encode(), check=True)

    def enter(self, ns):
        """Moves the calling thread into a namespace: the sockets it makes
        from then on are that namespace's (other threads stay where they
        are)."""
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns " + ns)
        finally:
            os.close(fd)
