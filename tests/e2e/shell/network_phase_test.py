#!/usr/bin/env python3
"""The network phase and the address watch of a broadcast behind a router:
the home network of tests/e2e/common/upnprouter.py (a LAN namespace "lan"
192.168.77.2 and 2001:db8:77::2 behind "router", WAN 45.67.89.10), in five
worlds, each one run of the test program in "lan":

  none       no router at all
  miniupnpd  miniupnpd maps the ports; the router turns a connection from the
             LAN to its public address back to the LAN (hairpin), counted
  refuse     miniupnpd refuses every mapping
  instance   miniupnpd, and another shell's answer on the public address
             (a small server in "router" that answers "/instanz" with the
             file VARNIX_INSTANCE_ANSWER); the group service stand-in in "lan"
  standin    the gateway of tools/upnpstub/igd_stub.py, which accepts IPv6
             pinholes; connections to the public address on 8787 counted

Usage: network_phase_test.py <test program> <source folder>"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import netns  # noqa: E402
import upnprouter  # noqa: E402

NEEDED = ("miniupnpd", "upnpc", "nft", "ip")

HAIRPIN_NFT = """table ip hairpin {
 chain pre { type nat hook prerouting priority -110; iifname "lan0" ip daddr 45.67.89.10 tcp dport 8787 counter dnat to 192.168.77.2:8787; }
 chain post { type nat hook postrouting priority 110; oifname "lan0" ip daddr 192.168.77.2 tcp dport 8787 counter masquerade; }
}
"""

PROBE_NFT = """table ip probe {
 chain in { type filter hook input priority 0; ip daddr 45.67.89.10 tcp dport 8787 counter; }
}
"""

# The test suite of each world.
SUITES = {"none": "NoRouter", "miniupnpd": "MiniUpnpd", "refuse": "Refusing", "instance": "AnotherShell",
          "standin": "Standin"}

# miniupnpd's rule that refuses every mapping, before its own.
REFUSE_ALL = "deny 0-65535 0.0.0.0/0 0-65535\n"


def groupservice(source):
    return os.path.join(source, "tools", "groupservice", "groupservice.py")


def teardown():
    for ns in ("lan", "router", "isp"):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


def background(ns, argv, ready, what):
    process = subprocess.Popen(["ip", "netns", "exec", ns] + argv)
    upnprouter.wait_for(lambda: os.path.exists(ready), 10, what)
    return process


def world(program, source, work, name):
    upnprouter.topology()
    env = {"VARNIX_PHASE_WORLD": name}
    helpers = []
    router = None
    try:
        if name in ("miniupnpd", "instance", "refuse"):
            router = upnprouter.Miniupnpd(work, REFUSE_ALL if name == "refuse" else "")
            router.__enter__()
        if name == "miniupnpd":
            upnprouter.nft("router", HAIRPIN_NFT)
        if name == "instance":
            answer = os.path.join(work, "instanz.json")
            ready = os.path.join(work, "instanz.ready")
            helpers.append(background("router", [sys.executable, os.path.abspath(__file__), "--instance", answer,
                                                 ready], ready, "the other shell"))
            state = os.path.join(work, "groupservice.state")
            subprocess.run(upnprouter.cmd("lan", [sys.executable, groupservice(source), "start", "--state", state]),
                           check=True)
            helpers.append(state)
            env.update(VARNIX_INSTANCE_ANSWER=answer, VARNIX_GROUPSERVICE_STATE=state)
        if name == "standin":
            upnprouter.nft("router", PROBE_NFT)
            ready = os.path.join(work, "igd.ready")
            helpers.append(background("router", [sys.executable, os.path.join(source, "tools", "upnpstub",
                                                                              "igd_stub.py"), "192.168.77.1", ready],
                                      ready, "the gateway stand-in"))
        print("--- world: %s" % name, flush=True)
        failed = subprocess.run(upnprouter.cmd("lan", [program, "--gtest_brief=1",
                                                       "--gtest_filter=" + SUITES[name] + ".*"]),
                                env=dict(os.environ, **env)).returncode
        if failed and router:
            print(router.text()[-4000:])
        return failed
    finally:
        if router:
            router.__exit__(None, None, None)
        for h in helpers:
            if isinstance(h, str):
                subprocess.run(upnprouter.cmd("lan", [sys.executable, groupservice(source), "stop", "--state", h]))
            else:
                h.terminate()
                h.wait(10)
        teardown()


def inside(program, source):
    status = 0
    # VARNIX_PHASE_WORLDS (names separated by commas) runs some of them.
    names = os.environ.get("VARNIX_PHASE_WORLDS", "none,miniupnpd,refuse,instance,standin").split(",")
    for name in names:
        work = tempfile.mkdtemp(prefix="vx-phase-")
        try:
            status |= 1 if world(program, source, work, name) else 0
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return status


def instance(answer, ready):
    """Another shell's viewer server on the public address: "/instanz"
    answers the file's text."""

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            try:
                body = open(answer, "rb").read() if self.path == "/instanz" else b""
            except OSError:
                body = b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(HTTPServer):
        def server_bind(self):
            import socketserver
            socketserver.TCPServer.server_bind(self)
            self.server_name, self.server_port = self.server_address[:2]

    server = Server(("45.67.89.10", 8787), Handler)
    with open(ready, "w") as f:
        json.dump({"ready": True}, f)
    server.serve_forever()


def main():
    if sys.argv[1] == "--instance":
        instance(sys.argv[2], sys.argv[3])
        return
    program, source = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        sys.exit(1 if inside(program, source) else 0)
    sys.exit(netns.rerun_in_nat_world(NEEDED, [program, source]))


if __name__ == "__main__":
    main()
