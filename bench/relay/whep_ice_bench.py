#!/usr/bin/python3
"""Time of a WHEP POST (offer in, complete answer out) at the real relay
behind a NAT, with coturn configured as STUN and TURN server, against the
same relay without ICE servers, in one run: three network namespaces
(tests/e2e/common/netns.py NatTopology), a cone NAT, the relay in "host",
coturn in "internet". Each offer names a viewer candidate, so every session
also asks for a TURN permission and channel. Prints p50, p95 and the
maximum of each series (the first POST with servers, which makes the
allocation, on its own).

Usage (root): bench/relay/whep_ice_bench.py build/linux/relay/varnix-media-relay [rounds]"""
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e")
sys.path.insert(0, os.path.join(E2E, "relay"))
sys.path.insert(0, os.path.join(E2E, "common"))
from idle_load_test import FINGERPRINT, OFFER  # noqa: E402
from nat_ice_test import CTRL, TURN_PASS, TURN_PORT, TURN_USER, WHEP, start_coturn  # noqa: E402
from netns import NatTopology, nat_world_available, run_in_nat_world  # noqa: E402
from relayrun import Relay, http  # noqa: E402


def offer(i):
    # The viewer's host candidate in the first section.
    sdp = OFFER.format(ufrag="bench%d" % i, fp=FINGERPRINT)
    return sdp.replace("a=mid:0\r\n", "a=mid:0\r\na=candidate:1 1 udp 2122260223 %s %d typ host\r\n"
                       % (NatTopology.VIEWER, 50000 + i), 1).encode()


def series(rounds, start):
    took = []
    for i in range(start, start + rounds):
        t0 = time.monotonic()
        status, _, headers, _ = http(WHEP, "POST", "/live/whep", offer(i))
        took.append(time.monotonic() - t0)
        if status != 201:
            raise SystemExit("POST %d: status %d" % (i, status))
        http(WHEP, "DELETE", dict(headers)["Location"])
    return took


def figures(xs):
    xs = sorted(xs)
    p95 = xs[min(len(xs) - 1, int(round(0.95 * (len(xs) - 1))))]
    return "p50 %.1f ms, p95 %.1f ms, max %.1f ms (%d POSTs)" % (
        statistics.median(xs) * 1000, p95 * 1000, xs[-1] * 1000, len(xs))


def inside(relay_bin, rounds):
    topo = NatTopology("cone")
    topo.up()
    work = tempfile.mkdtemp(prefix="whep-ice-bench-")
    coturn = start_coturn(topo, work)
    topo.enter("host")
    relay = Relay(relay_bin, [])
    try:
        relay.wait_ready(10)
        plain = series(rounds, 0)
        servers = [{"url": "stun:%s:%d" % (NatTopology.INTERNET, TURN_PORT)},
                   {"url": "turn:%s:%d" % (NatTopology.INTERNET, TURN_PORT), "user": TURN_USER, "pass": TURN_PASS}]
        http(CTRL, "POST", "/v3/config/ice", json.dumps({"additionalHosts": [], "iceServers": servers}).encode())
        first = series(1, rounds)
        with_servers = series(rounds, rounds + 1)
        print("WHEP POST without ICE servers:       " + figures(plain))
        print("WHEP POST with STUN and TURN, first: %.1f ms (allocation and binding)" % (first[0] * 1000))
        print("WHEP POST with STUN and TURN:        " + figures(with_servers))
    finally:
        relay.stop()
        coturn.terminate()
        coturn.wait()


def main():
    relay_bin = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        inside(relay_bin, rounds)
        return 0
    if not nat_world_available():
        print("needs root, unshare, ip and nft")
        return 1
    return run_in_nat_world([sys.executable, os.path.abspath(__file__), relay_bin, str(rounds), "--inside"])


if __name__ == "__main__":
    sys.exit(main())
