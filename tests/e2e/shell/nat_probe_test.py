#!/usr/bin/python3
"""The NAT probe against coturn (STUN only) in network namespaces of the
test's own (netns.NatTopology): the probe tool runs in "viewer" (no NAT) or
in "host" behind the router's nftables masquerading, the STUN servers run in
"internet" on three ports, which VARNIX_STUN_SERVERS hands to the probe.

Scenarios:
  none       no NAT: the probe sees its own address, one port everywhere.
  cone       masquerading that keeps the port: the router's public address,
             not symmetric; the route addresses are the host's own.
  symmetric  fully random ports: a new public port per server, symmetric.
  silent     servers that read and never answer: {"ok": false} after the
             three receive time-outs; then coturn on the third port only:
             the probe waits out the two silent ones and takes its answer.
Usage: nat_probe_test.py <nat_probe_tool> <workdir> <scenario>
Exit 77 (skipped) without coturn or the namespaces.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from netns import NatTopology, rerun_in_nat_world  # noqa: E402
import stunserver  # noqa: E402

PORTS = (19302, 19312, 3478)
SERVERS = ",".join("%s:%d" % (NatTopology.INTERNET, p) for p in PORTS)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def start_coturn(topo, workdir, port):
    return stunserver.start_coturn("internet", NatTopology.INTERNET, port, workdir, "router")


def start_silent(topo, ports=PORTS):
    """Sockets on the ports in "internet" that read every datagram and
    answer none."""
    script = ("import socket,select\nss=[]\n"
              "for p in %r:\n s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('%s',p));ss.append(s)\n"
              "print('ready',flush=True)\n"
              "while True:\n for s in select.select(ss,[],[])[0]: s.recv(2048)\n" % (tuple(ports), NatTopology.INTERNET))
    proc = subprocess.Popen(topo.cmd("internet", [sys.executable, "-c", script]), stdout=subprocess.PIPE)
    check(proc.stdout.readline().strip() == b"ready", "silent servers not started")
    return proc


def probe(topo, tool, ns):
    env = dict(os.environ, VARNIX_STUN_SERVERS=SERVERS)
    out = subprocess.run(topo.cmd(ns, [tool]), env=env, stdout=subprocess.PIPE, timeout=30, check=True)
    result = json.loads(out.stdout)
    print(ns, json.dumps(result))
    return result


def verdict(ip, symmetric):
    return {"ok": True, "ip": ip, "cgn": False, "priv": False, "symmetric": symmetric}


def run_inside(tool, workdir, scenario):
    topo = NatTopology(nat="symmetric" if scenario == "symmetric" else "cone")
    topo.up()
    procs = []
    try:
        if scenario == "silent":
            silent = start_silent(topo)
            procs.append(silent)
            r = probe(topo, tool, "host")
            check(r["probe"] == {"ok": False}, "silent servers: %s" % r)
            check(r["ms"] >= 8900, "three time-outs of 3 s each, took %d ms" % r["ms"])
            silent.kill()
            silent.wait()
            # The first two stay silent; coturn answers on the third port.
            procs.append(start_silent(topo, PORTS[:2]))
            procs.append(start_coturn(topo, workdir, PORTS[2]))
            r = probe(topo, tool, "host")
            check(r["probe"] == verdict(NatTopology.ROUTER_PUBLIC, False), "third server only: %s" % r)
            check(r["ms"] >= 5900, "two time-outs before the answer, took %d ms" % r["ms"])
            return 0
        for port in PORTS:
            procs.append(start_coturn(topo, workdir, port))
        if scenario == "none":
            r = probe(topo, tool, "viewer")
            check(r["probe"] == verdict(NatTopology.VIEWER, False), "no NAT: %s" % r)
            check(r["ipv4"] == NatTopology.VIEWER, "route address %s" % r["ipv4"])
        else:
            r = probe(topo, tool, "host")
            check(r["probe"] == verdict(NatTopology.ROUTER_PUBLIC, scenario == "symmetric"), "%s: %s" % (scenario, r))
            check(r["ipv4"] == NatTopology.HOST, "route address %s" % r["ipv4"])
            check(r["ipv6"] == "", "no IPv6 in the host namespace, got %s" % r["ipv6"])
        check(r["ms"] < 3000, "all servers answered, yet the probe took %d ms" % r["ms"])
        return 0
    finally:
        for p in procs:
            p.kill()
            p.wait()


def main():
    tool, workdir, scenario = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        try:
            return run_inside(tool, workdir, scenario)
        except AssertionError as e:
            print("FAIL: %s" % e)
            return 1
    os.makedirs(workdir, exist_ok=True)
    return rerun_in_nat_world(["turnserver"], [tool, workdir, scenario])


if __name__ == "__main__":
    sys.exit(main())
