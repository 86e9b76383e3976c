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
