#!/usr/bin/env python3
"""The connectivity test in a home network of real programs
(common/upnprouter.py): the test tool in "lan" behind "router", whose
gateway device is miniupnpd (checked with `upnpc -l`), coturn on three
ports in "isp" as the STUN servers, and for a working IPv6 path the IPv6
firewall stand-in of tools/upnpstub in the LAN (miniupnpd refuses pinholes
asked for over IPv4). One world per run:

  open       public IPv4, cone NAT, UPnP and the IPv6 path work: four "ok".
  refused    miniupnpd refuses 8189: the router's name in the UPnP step,
             the 8787 mapping made and removed again; its IPv6 firewall
             refuses too.
  symmetric  a random public port per peer.
  cgn6       the router's WAN side in 100.64.0.0/10, with the IPv6 path.
  cgn        the same without IPv6.
  nostun     no STUN server answers: the ip step alone, and neither the
             gateway nor the firewall hears from the test.
  live       as while a broadcast is live: the broadcast's mappings of the
             two ports stay as they were, and the test's pinhole is left to
             the broadcast.
Usage: conntest_test.py <conntest_tool> <source folder> <world>
Exit 77 (skipped) without the programs or the namespaces."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import netns  # noqa: E402
import stunserver  # noqa: E402
import upnprouter as net  # noqa: E402

NEEDED = ("miniupnpd", "upnpc", "turnserver", "nft", "ip")
PORTS = (19302, 19312, 3478)
CGN_WAN, CGN_ISP = "100.72.0.10", "100.72.0.1"
ROUTER_NAME = "Heimrouter im Test"
TEST_MAPPING = "Varnix Verbindungstest"

UPNP_OK = "Varnix kann die nötigen IPv4-Ports beim Streamstart automatisch öffnen."
UPNP_REFUSED = ("Der Router öffnet die IPv4-Ports nicht selbst. Erkannter Router: " + ROUTER_NAME + ". Die genaue "
                "Schritt-für-Schritt-Anleitung für deinen Router bekommst du beim Streamstart im Stream-Tab.")
IPV6_OK = ("Globales IPv6 vorhanden und die Firewall lässt sich automatisch öffnen. Zuschauer mit IPv6 (Mobilfunk, "
           "moderne Anschlüsse) erreichen dich direkt – auch ohne IPv4-Portfreigabe.")
IPV6_REFUSED = ("Globales IPv6 ist da, aber die Firewall lässt sich nicht automatisch öffnen. Router: " + ROUTER_NAME +
                ". Erlaube im Router die selbstständigen (IPv6-)Freigaben für diesen PC.")
IPV6_NONE = "Kein globales IPv6 an diesem Anschluss – dieser Weg steht nicht zur Verfügung."
NAT_CONE = "Cone-NAT – direkte Verbindung möglich."
NAT_SYMMETRIC = ("Symmetrisches NAT – manche Zuschauer erreichen dich evtl. nur über eine feste Portfreigabe oder "
                 "einen Relay.")
CGN_WITH_V6 = ("Kein eigenes öffentliches IPv4 (DS-Lite / Carrier-NAT, %s). Das ist aber ok – über IPv6 (siehe unten) "
               "bist du trotzdem direkt erreichbar." % CGN_WAN)
CGN_WITHOUT_V6 = ("Dein Anschluss hat keine eigene öffentliche IPv4 (DS-Lite / Carrier-NAT, %s) und auch kein nutzbares "
                  "IPv6. Direktes Streaming ist so nicht möglich – ein Relay-Server wäre nötig, oder beim Provider echtes "
                  "IPv4 anfragen (oft kostenlos)." % CGN_WAN)
NO_STUN = {"verdict": "error", "steps": [{
    "key": "ip", "state": "error", "label": "Öffentliche Adresse",
    "detail": "Keine Antwort vom STUN-Server – ausgehendes UDP scheint blockiert (Firewall/Netzwerk). Streaming ist "
              "so nicht möglich."}]}


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def step(key, state, label, detail):
    return {"key": key, "state": state, "label": label, "detail": detail}


def ip_step(state, detail):
    return step("ip", state, "Öffentliche IPv4", detail)


def nat_step(symmetric=False):
    return step("nat", "warn" if symmetric else "ok", "NAT-Typ", NAT_SYMMETRIC if symmetric else NAT_CONE)


def upnp_step(ok, detail=None):
    return step("upnp", "ok" if ok else "warn", "Router-Portfreigabe (UPnP)", detail or (UPNP_OK if ok else UPNP_REFUSED))


def ipv6_step(state, detail):
    return step("ipv6", state, "IPv6-Direktweg", detail)


def run_tool(tool, isp, live=False):
    env = dict(os.environ, VARNIX_STUN_SERVERS=",".join("%s:%d" % (isp, p) for p in PORTS))
    out = subprocess.run(net.cmd("lan", [tool] + (["live"] if live else [])), env=env, stdout=subprocess.PIPE,
                         timeout=60, check=True)
    answer = json.loads(out.stdout)
    print(json.dumps(answer, ensure_ascii=False))
    return answer["result"]


def mappings(listing):
    """(external port, protocol, description) of each mapping `upnpc -l`
    lists, e.g. " 0 TCP  8787->192.168.77.2:8787  'Varnix Stream' '' 0"."""
    return re.findall(r"^\s*\d+\s+(TCP|UDP)\s+(\d+)->[\d.]+:\d+\s+'([^']*)'", listing, re.M)


def port_calls(router):
    """The mapping calls that miniupnpd took, in order, from its log:
    ("add", port, protocol, description) and ("delete", port, protocol)."""
    calls = []
    for line in router.text().splitlines():
        m = re.search(r"AddPortMapping: ext port (\d+) to [\d.]+:\d+ protocol (\w+) for: (.*?) leaseduration", line)
        if m:
            calls.append(("add", int(m.group(1)), m.group(2), m.group(3)))
        m = re.search(r"DeletePortMapping: external port: (\d+), protocol: (\w+)", line)
        if m:
            calls.append(("delete", int(m.group(1)), m.group(2)))
    return calls


def pinhole_calls(log):
    """The stand-in's calls in order: ("AddPinhole", body) and so on."""
    calls = []
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r'POST \S+ :\d+ "[^"#]*#(\w+)" (.*)$', line.rstrip("\n"))
            if m:
                calls.append((m.group(1), m.group(2)))
    return calls


def check_pinhole_removed(log):
    calls = pinhole_calls(log)
    check([c[0] for c in calls] == ["AddPinhole", "DeletePinhole"], "firewall calls: %r" % calls)
    add, delete = calls[0][1], calls[1][1]
    for part in ("<InternalClient>%s</InternalClient>" % net.LAN6, "<InternalPort>8189</InternalPort>",
                 "<Protocol>17</Protocol>"):
        check(part in add, "AddPinhole without %s: %s" % (part, add))
    check("<UniqueID>7</UniqueID>" in delete, "the pinhole the firewall made (7) is deleted: %s" % delete)


class Firewall:
    """The IPv6 firewall stand-in in the LAN while the block runs."""

    def __init__(self, source, work):
        self.source, self.log = source, os.path.join(work, "firewall.log")

    def __enter__(self):
        self.proc = subprocess.Popen(net.cmd("lan", [sys.executable, os.path.join(self.source, "tools", "upnpstub",
                                                                                  "upnp_device.py"),
                                                     net.LAN, self.log, "firewall"]))
        net.wait_for(lambda: os.path.exists(self.log), 10, "the firewall stand-in")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


def run_world(tool, source, world, work):
    cgn = world in ("cgn", "cgn6")
    wan, isp = (CGN_WAN, CGN_ISP) if cgn else (net.WAN, net.ISP)
    ipv6 = world in ("open", "refused", "cgn6", "nostun", "live")
    net.topology(wan=wan, isp=isp, ipv6=ipv6, nat="symmetric" if world == "symmetric" else "cone")
    servers = []
    try:
        if world != "nostun":
            servers = [stunserver.start_coturn("isp", isp, port, work, "router") for port in PORTS]
        rules = "deny 8189 0.0.0.0/0 0-65535\n" if world == "refused" else ""
        with net.Miniupnpd(work, rules) as router:
            if world == "refused":
                r = run_tool(tool, isp)
                check(r == {"verdict": "warn", "publicIp": wan,
                            "steps": [ip_step("ok", wan), nat_step(), upnp_step(False),
                                      ipv6_step("warn", IPV6_REFUSED)]}, "refused: %s" % r)
                # The 8787 mapping was made and taken away again; 8189 was asked for all the same.
                check(port_calls(router) == [("add", 8787, "TCP", TEST_MAPPING), ("delete", 8787, "TCP"),
                                             ("add", 8189, "UDP", TEST_MAPPING)], "mappings: %s" % port_calls(router))
            elif world == "symmetric":
                r = run_tool(tool, isp)
                check(r == {"verdict": "warn", "publicIp": wan,
                            "steps": [ip_step("ok", wan), nat_step(True), upnp_step(True),
                                      ipv6_step("warn", IPV6_NONE)]}, "symmetric: %s" % r)
            elif world == "cgn":
                r = run_tool(tool, isp)
                check(r["verdict"] == "error" and r["publicIp"] == wan, "cgn: %s" % r)
                check(r["steps"][0] == ip_step("error", CGN_WITHOUT_V6), "cgn ip step: %s" % r["steps"][0])
                check(r["steps"][3] == ipv6_step("warn", IPV6_NONE), "cgn ipv6 step: %s" % r["steps"][3])
            elif world == "live":
                # The broadcast's own mappings, as its network phase made them.
                for port, proto, what in ((8787, "TCP", "Varnix Stream"), (8189, "UDP", "Varnix Stream Medien")):
                    subprocess.run(net.cmd("lan", ["upnpc", "-e", what, "-a", net.LAN, str(port), str(port), proto]),
                                   stdout=subprocess.DEVNULL, check=True)
                before = sorted(mappings(net.upnpc_list()))
                check(before == [("TCP", "8787", "Varnix Stream"), ("UDP", "8189", "Varnix Stream Medien")],
                      "the broadcast's mappings: %s" % before)
                with Firewall(source, work) as firewall:
                    r = run_tool(tool, isp, live=True)
                    # The pinhole is left to the broadcast: the router may have
                    # answered with the broadcast's own one.
                    calls = [c[0] for c in pinhole_calls(firewall.log)]
                    check(calls == ["AddPinhole"], "live firewall calls: %r" % calls)
                check(r["verdict"] in ("ok", "warn") and [s["key"] for s in r["steps"]] == ["ip", "nat", "upnp", "ipv6"],
                      "live: %s" % r)
                check(r["steps"][3]["state"] == "ok", "live ipv6 step: %s" % r["steps"][3])
                check(sorted(mappings(net.upnpc_list())) == before, "the live broadcast's mappings changed: %s"
                      % net.upnpc_list())
                # Nothing deleted, nothing mapped under the test's name.
                calls = [c for c in port_calls(router) if c[0] == "delete" or c[3] == TEST_MAPPING]
                check(calls == [], "the test touched the broadcast's mappings: %s" % calls)
                print("live: upnp step %s" % r["steps"][2]["state"])
                # The broadcast's stop takes its mappings away again.
                for port, proto in ((8787, "TCP"), (8189, "UDP")):
                    subprocess.run(net.cmd("lan", ["upnpc", "-d", str(port), proto]), stdout=subprocess.DEVNULL)
            else:
                with Firewall(source, work) as firewall:
                    r = run_tool(tool, isp)
                    if world == "open":
                        check(r == {"verdict": "ok", "publicIp": wan,
                                    "steps": [ip_step("ok", wan), nat_step(), upnp_step(True), ipv6_step("ok", IPV6_OK)]},
                              "open: %s" % r)
                        check_pinhole_removed(firewall.log)
                        check(port_calls(router) == [("add", 8787, "TCP", TEST_MAPPING), ("delete", 8787, "TCP"),
                                                     ("add", 8189, "UDP", TEST_MAPPING), ("delete", 8189, "UDP")],
                              "mappings: %s" % port_calls(router))
                    elif world == "cgn6":
                        check(r["verdict"] == "warn" and r["publicIp"] == wan, "cgn6: %s" % r)
                        check(r["steps"][0] == ip_step("warn", CGN_WITH_V6), "cgn6 ip step: %s" % r["steps"][0])
                        check(r["steps"][3] == ipv6_step("ok", IPV6_OK), "cgn6 ipv6 step: %s" % r["steps"][3])
                        if r["steps"][2]["state"] == "warn":
                            check(r["steps"][2]["detail"].endswith(
                                " (Zur Not läuft es aber über den IPv6-Direktweg – siehe unten.)"), r["steps"][2])
                        check_pinhole_removed(firewall.log)
                    elif world == "nostun":
                        check(r == NO_STUN, "no STUN: %s" % r)
                        check(pinhole_calls(firewall.log) == [], "the firewall heard from the test")
                        with open(firewall.log) as f:
                            check(f.read().strip() == "ready", "the firewall stand-in was searched for")
                        heard = [line for line in router.text().splitlines()
                                 if "M-SEARCH" in line or "HTTP REQUEST" in line]
                        check(heard == [], "miniupnpd heard from the test: %s" % heard)
                        check(r.get("publicIp") is None, "publicIp without an answer")
            # Whatever the world: the test leaves no mapping of its own.
            listing = net.upnpc_list()
            check(TEST_MAPPING not in listing, "a test mapping stayed: %s" % listing)
            check(mappings(listing) == [], "mappings stayed: %s" % listing)
    except AssertionError:
        if os.path.exists(os.path.join(work, "miniupnpd.log")):
            print(open(os.path.join(work, "miniupnpd.log"), errors="replace").read()[-3000:])
        raise
    finally:
        for s in servers:
            s.kill()
            s.wait()


def main():
    tool, source, world = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        work = tempfile.mkdtemp(prefix="vx-conntest-")
        try:
            run_world(tool, source, world, work)
            print("ok: %s" % world)
            return 0
        except AssertionError as e:
            print("FAIL: %s" % e)
            return 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return netns.rerun_in_nat_world(NEEDED, [tool, source, world])


if __name__ == "__main__":
    sys.exit(main())
