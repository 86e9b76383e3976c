#!/usr/bin/python3
"""LAN discovery between two shells on one home network: the shells'
discovery code (the peer program, which runs it as the shell does and prints
each 5-second "lan-groups" payload) in the namespaces "pc1" and "pc2",
joined by a bridge in "lan"; "pc3" on the same bridge watches the datagrams
on port 8788 and sends a foreign group, an echo of pc1's own member id and
broken datagrams.

pc1 announces to the broadcast address of VARNIX_LAN_BROADCAST, pc2 to the
addresses of its interfaces. Shown: each one's "lan-groups" lists the other's
group within one announcement interval and one push tick, never its own; the
datagrams on the wire and their spacing; a group that stops announcing
stays listed for 12 s and is gone after 12 s and one tick; the foreign group
is upper-cased with its name cut to 24 bytes at a character boundary; the
broken, oversized and foreign-marked datagrams list nothing.

Usage: lan_discovery_test.py PEER_PROGRAM
Exit 77 (skipped) without the namespaces."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from netns import NO_NAT_WORLD, NatTopology, nat_world_available, run_in_nat_world  # noqa: E402

PORT = 8788
ADDR = {"pc1": "10.88.0.11", "pc2": "10.88.0.12", "pc3": "10.88.0.13"}
BCAST = "10.88.0.255"
ANNOUNCE_S, RECEIVE_S, TICK_S, FORGET_S = 4.0, 1.0, 5.0, 12.0
SLACK_S = 1.5  # a loaded machine

A = ("XK7P2Q", "Anna", "aaaaaaaaaaaa")
B = ("HB7R9Z", "Bär-PC", "bbbbbbbbbbbb")
NAME40 = "n" * 23 + "ä" + "z" * 15  # 40 bytes; the 24th byte lies inside "ä"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def sh(ns, line):
    subprocess.run(["ip", "netns", "exec", ns, "sh", "-c", "set -e; " + line], check=True)


def make_lan():
    for ns in ("lan",) + tuple(ADDR):
        subprocess.run(["ip", "netns", "add", ns], check=True)
        sh(ns, "ip link set lo up")
    sh("lan", "ip link add br0 type bridge; ip link set br0 up")
    for ns, ip in ADDR.items():
        subprocess.run(["ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", "p-" + ns,
                        "netns", "lan"], check=True)
        sh("lan", "ip link set p-%s master br0; ip link set p-%s up" % (ns, ns))
        sh(ns, "ip addr add %s/24 dev eth0; ip link set eth0 up" % ip)


class Peer:
    """The peer program in a namespace; its output lines with their times."""

    def __init__(self, program, ns, env):
        self.ns = ns
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, program], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.events = []  # (monotonic time, payload)
        self.acks = []  # commands taken
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("lan-groups "):
                with self.lock:
                    self.events.append((time.monotonic(), json.loads(line[len("lan-groups "):])))
            elif line.startswith("ok "):
                with self.lock:
                    self.acks.append(line[3:])

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def codes(payload):
    return {g["code"]: g["name"] for g in payload}


def first_listing(peer, code, since):
    for t, payload in peer.snapshot():
        if t >= since and code in codes(payload):
            return t
    return None


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def watcher(sock, seen, stop):
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data, src = sock.recvfrom(4096)
        except socket.timeout:
            continue
        seen.append((time.monotonic(), src[0], data))


def run_inside(program):
    make_lan()
    base = dict(os.environ)
    base.pop("VARNIX_LAN_BROADCAST", None)
    env1 = dict(base, VARNIX_LAN_BROADCAST=BCAST)
    # The watching socket in pc3 (this thread's namespace from here on).
    NatTopology().enter("pc3")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", PORT))
    seen, stop = [], threading.Event()
    threading.Thread(target=watcher, args=(sock, seen, stop), daemon=True).start()
    p1 = Peer(program, "pc1", env1)
    p2 = Peer(program, "pc2", base)
    try:
        time.sleep(0.5)
        joined = time.monotonic()
        p1.send("join %s %s %s" % A)
        p2.send("join %s %s %s" % B)
        check(wait_for(lambda: "join" in p1.acks and "join" in p2.acks, 5), "both peers take their group")
        # A foreign group in lower case with a long name, pc1's own id echoed
        # under another code, and datagrams that must list nothing.
        junk = [
            {"group": "pythn2", "id": "cccccccccccc", "name": NAME40, "varnix": 1},
            {"group": "OWNIDQ", "id": A[2], "name": "Echo", "varnix": 1},
            {"group": "VARNX2", "id": "dddddddddddd", "varnix": 2},
            {"group": "ABCDE1", "id": "dddddddddddd", "varnix": 1},
            {"group": 123456, "id": "dddddddddddd", "varnix": 1},
        ]
        for j in junk:
            sock.sendto(json.dumps(j, separators=(",", ":")).encode(), (BCAST, PORT))
        long_one = json.dumps({"group": "LONGGG", "id": "eeeeeeeeeeee", "varnix": 1}).encode()
        sock.sendto(long_one[:1] + b" " * (600 - len(long_one)) + long_one[1:], (BCAST, PORT))
        sock.sendto(b'{"group":"BROKEN","varnix":1', (BCAST, PORT))
        sock.sendto(b"\xff" * 40, (BCAST, PORT))

        within = ANNOUNCE_S + RECEIVE_S + TICK_S + SLACK_S
        wait_for(lambda: first_listing(p1, B[0], joined) and first_listing(p2, A[0], joined), within + 1)
        for peer, other in ((p1, B), (p2, A)):
            t = first_listing(peer, other[0], joined)
            check(t is not None and t - joined <= within,
                  "%s lists %s within %.1f s (after %s s)" % (peer.ns, other[0], within,
                                                              None if t is None else round(t - joined, 2)))
        # Two more ticks, then stop pc2's announcements.
        time.sleep(2 * TICK_S)
        left = time.monotonic()
        p2.send("leave")
        wait_for(lambda: any(t > left + FORGET_S + TICK_S + SLACK_S for t, _ in p1.snapshot()),
                 FORGET_S + TICK_S + SLACK_S + 2)
        time.sleep(0.5)
        end = time.monotonic()
    finally:
        p1.stop()
        p2.stop()
        stop.set()

    e1, e2 = p1.snapshot(), p2.snapshot()
    check(all(A[0] not in codes(p) for _, p in e1), "pc1 never lists its own group")
    check(all(B[0] not in codes(p) for _, p in e2), "pc2 never lists its own group")
    for name, events in (("pc1", e1), ("pc2", e2)):
        listed = set().union(*(codes(p) for _, p in events)) if events else set()
        check(not listed & {"VARNX2", "ABCDE1", "LONGGG", "BROKEN"},
              "%s lists no foreign-marked, broken or oversized datagram (%s)" % (name, sorted(listed)))
        foreign = [codes(p)["PYTHN2"] for _, p in events if "PYTHN2" in codes(p)]
        check(foreign and all(n == "n" * 23 for n in foreign),
              "%s lists the foreign group upper-cased with its name cut before the split character (%s)"
              % (name, foreign[:1]))
        check(all([g["code"] for g in p] == sorted(g["code"] for g in p) for _, p in events),
              "%s lists in ascending code order" % name)
    check(any("OWNIDQ" in codes(p) for _, p in e2), "pc2 lists the group that carries pc1's id")
    check(all("OWNIDQ" not in codes(p) for _, p in e1), "pc1 ignores a datagram with its own id")
    check(all(codes(p).get(B[0], B[1]) == B[1] for _, p in e1), "pc1 shows pc2's name")
    # pc2, out of its group, still hears pc1.
    check(any(t > left + 1 and A[0] in codes(p) for t, p in e2), "pc2 still lists pc1's group after leaving")
    # pc2's group: listed while its last datagram is younger than 12 s (at
    # least until 12 s after the last cycle before the leave), gone one tick
    # after 12 s from the leave.
    last_b = max((t for t, src, _ in seen if src == ADDR["pc2"] and t <= left + 0.2), default=left)
    check(all(B[0] in codes(p) for t, p in e1 if joined + within < t < last_b + FORGET_S - 0.5),
          "pc1 keeps listing pc2's group until 12 s after its last datagram")
    gone = [t for t, p in e1 if t > left and B[0] not in codes(p)]
    check(gone and gone[0] - left <= FORGET_S + TICK_S + SLACK_S and gone[0] - last_b >= FORGET_S - 0.5,
          "pc1 forgets pc2's group 12 s after its last datagram, within one tick (%s s after the leave)"
          % (None if not gone else round(gone[0] - left, 2)))
    check(all(B[0] not in codes(p) for t, p in e1 if gone and t >= gone[0]), "a forgotten group stays gone")
    # On the wire: pc1's datagram exactly, 4 to 5 s apart; nothing from pc2 after it left.
    want = json.dumps({"group": A[0], "id": A[2], "name": A[1], "varnix": 1}, separators=(",", ":")).encode()
    from1 = [(t, d) for t, src, d in seen if src == ADDR["pc1"]]
    check(from1 and all(d == want for _, d in from1), "pc1 sends %s (got %s)" % (want, from1[:1]))
    gaps = [b[0] - a[0] for a, b in zip(from1, from1[1:])]
    check(len(gaps) >= 4 and all(ANNOUNCE_S - 0.1 <= g <= ANNOUNCE_S + RECEIVE_S + SLACK_S for g in gaps),
          "pc1's announcements come every 4 to 5 s (%s)" % [round(g, 2) for g in gaps])
    from2 = [t for t, src, _ in seen if src == ADDR["pc2"]]
    check(from2 and all(t <= left + 0.2 for t in from2),
          "pc2 announces to its interfaces' broadcast address until it leaves (%d datagrams)" % len(from2))
    for name, events in (("pc1", e1), ("pc2", e2)):
        for t, p in events:
            print("%s %+6.1f %s" % (name, t - joined, json.dumps(p, ensure_ascii=False)))
    print("events pc1: %d, pc2: %d; datagrams pc1: %d, pc2: %d; %.1f s"
          % (len(e1), len(e2), len(from1), len(from2), end - joined))
    return 1 if failures else 0


def main():
    program = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        return run_inside(program)
    if not nat_world_available():
        print("skipped: " + NO_NAT_WORLD)
        return 77
    return run_in_nat_world([sys.executable, os.path.abspath(__file__), program, "--inside"])


if __name__ == "__main__":
    sys.exit(main())
