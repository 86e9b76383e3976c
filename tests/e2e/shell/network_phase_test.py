#!/usr/bin/env python3
"""The network phase and the address watch of a broadcast behind a router:
the topology of upnp_router_test.py (a LAN namespace "lan" 192.168.77.2 and
2001:db8:77::2 behind "router", WAN 45.67.89.10), in five worlds, each one
run of the test program in "lan":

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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, HERE)
import netns  # noqa: E402
import upnp_router_test as lan  # noqa: E402  (the topology and miniupnpd's setup)

NEEDED = lan.NEEDED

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

REFUSE_CONF = lan.MINIUPNPD_CONF.replace("allow 1024-65535 192.168.77.0/24 1024-65535\n", "")


def nft(ns, ruleset):
    subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=ruleset.encode(), check=True)


def teardown():
    for ns in ("lan", "router", "isp"):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


class Miniupnpd:
    def __init__(self, work, conf):
        nft("router", lan.MINIUPNPD_NFT)
        path = os.path.join(work, "miniupnpd.conf")
        with open(path, "w") as f:
            f.write(conf)
        self.log = os.path.join(work, "miniupnpd.log")
        out = open(self.log, "w")
        self.daemon = subprocess.Popen(["ip", "netns", "exec", "router", "miniupnpd", "-d", "-f", path, "-P",
                                        os.path.join(work, "miniupnpd.pid")], stdout=out, stderr=out)
        lan.wait_for(lambda: "HTTP listening" in open(self.log).read(), 10, "miniupnpd")

    def stop(self, failed):
        self.daemon.terminate()
        self.daemon.wait(10)
        if failed:
            print(open(self.log).read()[-4000:])


def background(ns, argv, ready, what):
    process = subprocess.Popen(["ip", "netns", "exec", ns] + argv)
    lan.wait_for(lambda: os.path.exists(ready), 10, what)
    return process


def world(program, source, work, name):
    lan.topology()
    env = {"VARNIX_PHASE_WORLD": name}
    helpers = []
    daemon = None
    try:
        if name in ("miniupnpd", "instance"):
            daemon = Miniupnpd(work, lan.MINIUPNPD_CONF)
        elif name == "refuse":
            daemon = Miniupnpd(work, REFUSE_CONF)
        if name == "miniupnpd":
            nft("router", HAIRPIN_NFT)
        if name == "instance":
            answer = os.path.join(work, "instanz.json")
            ready = os.path.join(work, "instanz.ready")
            helpers.append(background("router", [sys.executable, os.path.abspath(__file__), "--instance", answer,
                                                 ready], ready, "the other shell"))
            state = os.path.join(work, "groupservice.state")
            subprocess.run(["ip", "netns", "exec", "lan", sys.executable,
                            os.path.join(source, "tools", "groupservice", "groupservice.py"), "start", "--state",
                            state], check=True)
            helpers.append(state)
            env.update(VARNIX_INSTANCE_ANSWER=answer, VARNIX_GROUPSERVICE_STATE=state)
        if name == "standin":
            nft("router", PROBE_NFT)
            ready = os.path.join(work, "igd.ready")
            helpers.append(background("router", [sys.executable, os.path.join(source, "tools", "upnpstub",
                                                                              "igd_stub.py"), "192.168.77.1", ready],
                                      ready, "the gateway stand-in"))
        print("--- world: %s" % name, flush=True)
        failed = subprocess.run(["ip", "netns", "exec", "lan", program, "--gtest_brief=1",
                                 "--gtest_filter=" + SUITES[name] + ".*"],
                                env=dict(os.environ, **env)).returncode
        if daemon:
            daemon.stop(failed)
            daemon = None
        return failed
    finally:
        if daemon:
            daemon.stop(False)
        for h in helpers:
            if isinstance(h, str):
                subprocess.run(["ip", "netns", "exec", "lan", sys.executable,
                                os.path.join(source, "tools", "groupservice", "groupservice.py"), "stop", "--state",
                                h])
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
    missing = [p for p in NEEDED if not shutil.which(p)]
    if not netns.nat_world_available() or missing:
        print("skipped: %s" % (", ".join(missing) or netns.NO_NAT_WORLD))
        sys.exit(77)
    sys.exit(netns.run_in_nat_world([sys.executable, os.path.abspath(__file__), program, source, "--inside"]))


if __name__ == "__main__":
    main()
