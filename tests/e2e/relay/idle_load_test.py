#!/usr/bin/env python3
"""The relay's loopback servers under idle connections: a crowd of TCP
connections that never send a byte is held on the WHEP and the control port
(32, then 1,000 on each), every connection opened again as soon as the relay
drops it. Meanwhile 20 rounds of a WHEP POST with a browser's offer (201 and
a session, deleted again) and a control request (the session list, 200) must
each be answered, every one within 1 s; the median and the maximum are
printed.

Usage: idle_load_test.py RELAY_BINARY"""

import multiprocessing
import resource
import selectors
import socket
import statistics
import sys
import time

from relayrun import Relay, check, free_ports, http, run_test

ROUNDS = 20
LIMIT_S = 1.0

# The shape of a browser's receive-only offer (video H.264 and Opus, bundled);
# the ufrag differs per round.
OFFER = (
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:{ufrag}\r\na=ice-pwd:idleloadpasswordidleload\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 {fp}\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:{ufrag}\r\na=ice-pwd:idleloadpasswordidleload\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 {fp}\r\na=setup:actpass\r\na=mid:1\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n")
FINGERPRINT = ":".join("%02X" % ((i * 37 + 11) % 256) for i in range(32))


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def crowd(ports, count, seconds, ready, report):
    """Holds count idle connections on each port for at most seconds; a
    connection that the relay closes, resets or answers is opened again.
    Sets ready once all are connected; reports (reopened, answered)."""
    raise_fd_limit()
    sel = selectors.DefaultSelector()
    stats = {"reopened": 0, "answered": 0, "connected": 0}

    def open_one(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, [port, False])

    def drop(s, data):
        sel.unregister(s)
        s.close()
        if data[1]:
            stats["connected"] -= 1
        open_one(data[0])

    for port in ports:
        for _ in range(count):
            open_one(port)
    end = time.monotonic() + seconds
    while time.monotonic() < end and not report.poll():
        for key, events in sel.select(timeout=0.05):
            s, data = key.fileobj, key.data
            if not data[1]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(s, data)
                    continue
                data[1] = True
                stats["connected"] += 1
                sel.modify(s, selectors.EVENT_READ, data)
                continue
            try:
                got = s.recv(4096)
            except OSError:
                got = b""
            if got:
                stats["answered"] += 1
            stats["reopened"] += 1
            drop(s, data)
        if stats["connected"] == count * len(ports):
            ready.set()
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    report.send((stats["reopened"], stats["answered"]))


def timed(fn):
    t0 = time.monotonic()
    try:
        result = fn()
    except OSError as e:
        result = e
    return time.monotonic() - t0, result


def rounds_under(binary, count):
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(binary, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
    ready = multiprocessing.Event()
    here, there = multiprocessing.Pipe()
    idle = multiprocessing.Process(target=crowd, args=([whep, ctrl], count, 60, ready, there), daemon=True)
    try:
        check(relay.wait_line(lambda t: t.startswith("relay bereit"), 5), "no ready line")
        idle.start()
        check(ready.wait(20), "%d idle connections per port not all connected" % count)
        whep_s, ctrl_s, failures = [], [], []
        for i in range(ROUNDS):
            offer = OFFER.format(ufrag="idle%d" % i, fp=FINGERPRINT).encode()
            s, r = timed(lambda: http(whep, "POST", "/live/whep", body=offer, headers={"User-Agent": "idle-load"}))
            whep_s.append(s)
            if isinstance(r, Exception) or r[0] != 201:
                failures.append("WHEP POST %d: %r" % (i, r if isinstance(r, Exception) else r[:2]))
            else:
                location = dict(r[2]).get("Location", "")
                gone = http(whep, "DELETE", location)
                if gone[0] != 200:
                    failures.append("DELETE %s: %d" % (location, gone[0]))
            s, r = timed(lambda: http(ctrl, "GET", "/v3/webrtcsessions/list"))
            ctrl_s.append(s)
            if isinstance(r, Exception) or r[0] != 200:
                failures.append("control GET %d: %r" % (i, r if isinstance(r, Exception) else r[:2]))
            # The rounds span more than one head deadline of the crowd.
            time.sleep(0.2)
        here.send("stop")
        reopened, answered = here.recv() if here.poll(10) else (-1, -1)

        def figures(xs):
            return "p50 %.1f ms, max %.1f ms" % (statistics.median(xs) * 1000, max(xs) * 1000)

        print("     %d idle per port (reopened %d, %d of them answered): WHEP POST %s; control GET %s"
              % (count, reopened, answered, figures(whep_s), figures(ctrl_s)))
        check(not failures, "%d idle: %d of %d requests failed: %s"
              % (count, len(failures), 2 * ROUNDS, "; ".join(failures[:4])))
        slow = [x for x in whep_s + ctrl_s if x >= LIMIT_S]
        check(not slow, "%d idle: %d requests took 1 s or more" % (count, len(slow)))
        check(relay.proc.poll() is None, "relay ended")
        print("ok   %d idle connections per port: all %d requests answered within 1 s" % (count, 2 * ROUNDS))
    finally:
        if idle.is_alive():
            idle.terminate()
        idle.join(5)
        relay.stop()


def main():
    binary = sys.argv[1]
    raise_fd_limit()

    def test():
        for count in (32, 1000):
            rounds_under(binary, count)

    return run_test(test)


if __name__ == "__main__":
    sys.exit(main())
