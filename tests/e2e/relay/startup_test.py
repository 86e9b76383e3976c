#!/usr/bin/env python3
"""The relay's start: the ready line, the options, held ports with their
"FEHLER: " lines and exit code 2 within one second, and the loopback
endpoints as an HTTP client sees them.

Usage: startup_test.py RELAY_BINARY [--default-ports]
With --default-ports the relay runs without arguments on the system's fixed
ports: in a network namespace of its own where the machine allows it, else on
the machine's ports (the CTest test holds resource locks on them), and a port
that another program holds fails the test with that program's name."""

import json
import os
import socket
import sys
import time

from relayrun import Relay, check, free_ports, http, run_test
from netns import NO_NETNS, held_port_text, netns_available, run_in_netns

READY_DEFAULT = "relay bereit: ingest=8558 whep=8889 ctrl=9997 ice=8189"


def hold(kind, port):
    if kind == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", port))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Earlier test connections leave TIME_WAIT entries on the port; a
        # listening socket holds the port against the relay all the same.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(4)
    return s


def expect_failed_start(binary, args, expected_lines, label):
    relay = Relay(binary, args)
    try:
        t0 = time.monotonic()
        code = relay.wait_exit(5)
        elapsed = time.monotonic() - t0
        check(code == 2, "%s: exit code %r" % (label, code))
        check(elapsed < 1.0, "%s: the failed start took %.2f s" % (label, elapsed))
        check(relay.texts() == expected_lines, "%s: output %r" % (label, relay.texts()))
        print("ok   %s: %r, exit 2 after %.0f ms" % (label, relay.texts(), elapsed * 1000))
    finally:
        relay.stop()


def port_free(kind, port):
    try:
        hold(kind, port).close()
        return True
    except OSError:
        return False


def default_ports(binary):
    held = [h for h in (held_port_text(proto, port) for proto, port in
                        (("udp", 8558), ("tcp", 8889), ("tcp", 9997))) if h]
    check(not held, "the test needs the relay's fixed ports: " + "; ".join(held))
    relay = Relay(binary, [])
    try:
        relay.wait_ready(5)
        time.sleep(0.5)
        check(relay.texts() == [READY_DEFAULT], "output %r" % relay.texts())
        status, _, _, body = http(9997, "GET", "/v3/paths/get/live")
        check(status == 200 and body == b'{"bytesReceived":0,"name":"live","needAV1":false,"needH264":false,'
              b'"ready":false,"tracks":["H264","Opus"]}', "stream state %d %r" % (status, body))
        status, _, _, body = http(8889, "POST", "/live/whep", body=b"v=0\r\n")
        check(status == 400 and body == b"invalid offer", "whep %d %r" % (status, body))
        print("ok   no arguments: %r; control and WHEP answer on 9997 and 8889" % relay.texts())
    finally:
        relay.stop()

    for kind, port, line in (("udp", 8558, "FEHLER: Ingest-Port 8558 belegt"),
                             ("tcp", 8889, "FEHLER: WHEP-Port 8889 belegt"),
                             ("tcp", 9997, "FEHLER: Control-Port 9997 belegt")):
        holder = hold(kind, port)
        try:
            expect_failed_start(binary, [], [line], "default port %d held" % port)
        finally:
            holder.close()
    holder = hold("udp", 8558)
    try:
        expect_failed_start(binary, ["--codec", "av1"], ["relay: codec-mode -> av1", "FEHLER: Ingest-Port 8558 belegt"],
                            "ingest held, --codec av1")
    finally:
        holder.close()


def options(binary):
    ingest, whep, ctrl, ice = free_ports(4)
    cases = [
        (["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice, "--codec", "av1"],
         ["relay: codec-mode -> av1", "relay bereit: ingest=%d whep=%d ctrl=%d ice=%d" % (ingest, whep, ctrl, ice)]),
        (["--ctrl-port", 1, "--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", 70000,
          "--codec", "VP9", "--codec"],
         ["relay: codec-mode -> auto", "relay bereit: ingest=%d whep=%d ctrl=%d ice=4464" % (ingest, whep, ctrl)]),
        (["--ingest-port", ingest, "unknown", "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", "x", "--codec"],
         ["relay bereit: ingest=%d whep=%d ctrl=%d ice=0" % (ingest, whep, ctrl)]),
    ]
    for args, expected in cases:
        relay = Relay(binary, args)
        try:
            relay.wait_ready(5)
            time.sleep(0.3)
            check(relay.texts() == expected, "%r: output %r" % (args, relay.texts()))
            # Every port is really in use by the relay.
            check(http(ctrl, "GET", "/v3/webrtcsessions/list")[0] == 200, "control port")
            check(http(whep, "GET", "/live/whep")[0] == 405, "WHEP port")
            check(not port_free("udp", ingest), "ingest port not bound")
            print("ok   %r -> %r" % (args, relay.texts()))
        finally:
            relay.stop()

    base = ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice]
    for kind, port, line in (("udp", ingest, "FEHLER: Ingest-Port %d belegt" % ingest),
                             ("tcp", whep, "FEHLER: WHEP-Port %d belegt" % whep),
                             ("tcp", ctrl, "FEHLER: Control-Port %d belegt" % ctrl)):
        holder = hold(kind, port)
        try:
            expect_failed_start(binary, base, [line], "port %d (%s) held" % (port, kind))
        finally:
            holder.close()
        # The ports opened before the failing one are released again.
        for k, p in (("udp", ingest), ("tcp", whep), ("tcp", ctrl)):
            check(port_free(k, p), "port %d still held after the failed start" % p)


def endpoints(binary):
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(binary, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
    try:
        relay.wait_ready(5)
        status, reason, headers, body = http(ctrl, "GET", "/v3/paths/get/live?x=1", headers={"Host": "127.0.0.1"})
        check((status, reason) == (200, "OK"), "status %d %s" % (status, reason))
        check([h for h, _ in headers] == ["Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                          "Access-Control-Allow-Headers", "Access-Control-Expose-Headers",
                                          "Content-Type", "Content-Length", "Connection"], "header order %r" % headers)
        check(body == b'{"bytesReceived":0,"name":"live","needAV1":false,"needH264":false,"ready":false,'
              b'"tracks":["H264","Opus"]}', "body %r" % body)

        routes = [
            ("GET", "/v3/webrtcsessions/list", None, 200, b'{"itemCount":0,"items":[],"pageCount":1}'),
            ("POST", "/v3/webrtcsessions/kick/", b"", 404, b'{"error":"not found"}'),
            ("POST", "/v3/config/codec", b'{"mode":"av1"}', 200, b"{}"),
            ("POST", "/v3/config/codec", b'{"mode":"H264"}', 200, b"{}"),
            ("POST", "/v3/config/codec", b'{}', 200, b"{}"),
            ("POST", "/v3/config/codec", b'{"mode":"h264"}', 200, b"{}"),
            ("POST", "/v3/config/codec", b"null", 400, b"{}"),
            ("POST", "/v3/config/codec", b'{"mode":1}', 500, b"{}"),
            ("POST", "/v3/config/ice", json.dumps({"additionalHosts": ["192.0.2.7", 5],
                                                   "iceServers": [{"url": "stun:stun.example.org"}, {"user": "u"}]
                                                   }).encode(), 200, b"{}"),
            ("POST", "/v3/config/ice", b"[]", 400, b"{}"),
            ("GET", "/v3/config/codec", None, 404, b"{}"),
            ("OPTIONS", "/v3/config/ice", None, 404, b"{}"),
        ]
        for method, path, body, status, expected in routes:
            got = http(ctrl, method, path, body=body)
            check((got[0], got[3]) == (status, expected), "%s %s -> %d %r" % (method, path, got[0], got[3]))
        time.sleep(0.2)
        modes = [t for t in relay.texts() if t.startswith("relay: codec-mode")]
        check(modes == ["relay: codec-mode -> av1", "relay: codec-mode -> auto", "relay: codec-mode -> auto",
                        "relay: codec-mode -> h264"], "codec lines %r" % modes)
        print("ok   control routes and codec-mode lines %r" % modes)

        whep_routes = [
            ("POST", "/live/whep", b"v=0\r\n", 400, "Bad Request", "text/plain", b"invalid offer"),
            ("OPTIONS", "/live/whep", None, 204, "No Content", "application/json", b""),
            ("PATCH", "/live/whep/abc", b"", 405, "Method Not Allowed", "application/json", b""),
            ("DELETE", "/live/whep/abc", None, 404, "Not Found", "text/plain", b""),
            ("GET", "/foo", None, 404, "Not Found", "application/json", b""),
        ]
        for method, path, body, status, reason, ctype, expected in whep_routes:
            got = http(whep, method, path, body=body)
            hdr = dict(got[2])
            check((got[0], got[1], hdr.get("Content-Type"), got[3]) == (status, reason, ctype, expected),
                  "WHEP %s %s -> %r" % (method, path, got))
            check(hdr.get("Access-Control-Allow-Origin") == "*" and hdr.get("Content-Length") == str(len(expected)),
                  "WHEP headers %r" % got[2])
        print("ok   WHEP routes without sessions")

        # A page in a browser sends an Origin header: refused on both servers,
        # and nothing changes.
        for port, method, path, body in ((ctrl, "POST", "/v3/config/codec", b'{"mode":"av1"}'),
                                         (whep, "POST", "/live/whep", b"v=0\r\n"),
                                         (ctrl, "GET", "/v3/webrtcsessions/list", None)):
            got = http(port, method, path, body=body, headers={"Origin": "http://example.com",
                                                               "Content-Type": "text/plain"})
            check(got[0] == 403 and got[3] == b"", "Origin request -> %r" % (got,))
        time.sleep(0.2)
        check([t for t in relay.texts() if t.startswith("relay: codec-mode")][-1] == "relay: codec-mode -> h264",
              "a refused request changed the codec mode")
        print("ok   requests with an Origin header refused")

        # Oversized body: 413 before the body is read.
        s = socket.create_connection(("127.0.0.1", ctrl))
        s.sendall(b"POST /v3/config/ice HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n")
        s.settimeout(5)
        check(s.recv(100).startswith(b"HTTP/1.1 413 "), "oversized request not answered with 413")
        s.close()
        check(relay.proc.poll() is None, "relay ended")
    finally:
        relay.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    if "--default-ports" in sys.argv and "--inside" not in sys.argv:
        if netns_available():
            return run_in_netns([sys.executable, os.path.abspath(__file__), binary, "--default-ports", "--inside"])
        print("note %s: on the machine's ports" % NO_NETNS)

    def test():
        if "--default-ports" in sys.argv:
            default_ports(binary)
        else:
            options(binary)
            endpoints(binary)

    return run_test(test)


if __name__ == "__main__":
    sys.exit(main())
