#!/usr/bin/python3
"""The relay behind a NAT with STUN and TURN servers, watched by headless
Chromium that cannot reach the host's own addresses.

Three network namespaces and a router (netns.NatTopology): the relay with
its default ports in "host" behind the router's nftables masquerading,
coturn in "internet" (STUN and TURN with long-term credentials), Chromium
and the harness page server (which forwards WHEP to the relay, as the
shell's viewer server does, through the WHEP port forwarded to the host
namespace's loopback) in "viewer".

Scenarios:
  cone-stun        cone NAT, a STUN server: the answer holds a srflx
                   candidate with the router's public address and the ICE
                   port; Chromium connects through it and decodes.
  symmetric-turn   symmetric NAT, a TURN server: Chromium connects through
                   the relay candidate and decodes 10 s of video with audio;
                   the session list names the relayed path.
  forwarded        the same with the ICE port forwarded on the router and
                   its public address pushed as an extra host: a direct pair
                   wins.
  refused          a TURN server with a wrong password and an unreachable
                   STUN server: the answers come within the gathering limit
                   with the host candidates, and each server gives one line.
Usage: nat_ice_test.py <relay> <workdir> <scenario>
Exit 77 (skipped) without chromium, ffmpeg, coturn or the namespaces.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
import webrtc_e2e  # noqa: E402
from chromium_whep_test import Page, check_media, ffmpeg_sender, make_server, wait_for  # noqa: E402
from idle_load_test import FINGERPRINT, OFFER  # noqa: E402
from netns import NO_NAT_WORLD, NatTopology, nat_world_available, run_in_nat_world  # noqa: E402
from relayrun import Relay, check, http as relay_http, run_test, stream_state  # noqa: E402
from webrtc_e2e import page_inbound, start_chromium  # noqa: E402

WHEP, CTRL, ICE = 8889, 9997, 8189
TURN_PORT = 3478
TURN_USER, TURN_PASS, REALM = "viewer", "s3cret-turn-pw", "varnix.test"
# The gathering limit of an answer, and what a loaded machine may add.
LIMIT_S, SLACK_S = 3.0, 0.6

# Put before the harness page's viewer: its offer carries the candidates it
# gathered (the relay takes no trickled ones, and behind the viewer's
# firewall the relay learns the viewer's address from the offer only), as
# raw addresses (media permission is given before gathering starts).
PRELUDE = b"""<script>
const media = navigator.mediaDevices.getUserMedia({audio: true}).catch(() => null);
const setLocal = RTCPeerConnection.prototype.setLocalDescription;
RTCPeerConnection.prototype.setLocalDescription = async function (d) {
  await media;
  const gathered = new Promise((done) => this.addEventListener('icegatheringstatechange',
    () => this.iceGatheringState === 'complete' && done()));
  await setLocal.call(this, d);
  if (this.iceGatheringState !== 'complete') await gathered;
};
</script>
"""


def in_namespace(topo, ns, fn):
    """fn() on a thread of its own inside a namespace; its result."""
    out = {}

    def run():
        try:
            topo.enter(ns)
            out["r"] = fn()
        except Exception as e:  # handed to the caller
            out["e"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "e" in out:
        raise out["e"]
    return out["r"]


def start_coturn(topo, workdir):
    log = open(os.path.join(workdir, "coturn.log"), "w")
    argv = ["turnserver", "-n", "--listening-ip=" + NatTopology.INTERNET, "--relay-ip=" + NatTopology.INTERNET,
            "--listening-port=%d" % TURN_PORT, "--min-port=49152", "--max-port=49400", "--lt-cred-mech",
            "--user=%s:%s" % (TURN_USER, TURN_PASS), "--realm=" + REALM, "--no-tls", "--no-dtls", "--no-cli",
            "--no-tcp-relay", "--fingerprint", "--verbose", "--simple-log", "--log-file=stdout",
            "--pidfile=" + os.path.join(workdir, "turnserver.pid"), "--db=" + os.path.join(workdir, "turndb")]
    proc = subprocess.Popen(topo.cmd("internet", argv), stdout=log, stderr=subprocess.STDOUT)
    # Listening once it answers a Binding request.
    probe = ("import socket,os;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.3)\n"
             "for i in range(30):\n"
             " s.sendto(bytes.fromhex('000100002112a442')+os.urandom(12),('%s',%d))\n"
             " try: s.recv(100); raise SystemExit(0)\n except socket.timeout: pass\n"
             "raise SystemExit(1)" % (NatTopology.INTERNET, TURN_PORT))
    check(subprocess.run(topo.cmd("router", [sys.executable, "-c", probe])).returncode == 0, "coturn not answering")
    return proc


def forward_whep(topo):
    """The relay's WHEP port on the viewer's loopback, forwarded to the host
    namespace's: the harness server there forwards WHEP requests to it as
    the shell's viewer server does (the viewer still reaches no address of
    the host)."""
    listener = in_namespace(topo, "viewer", lambda: socket.create_server(("127.0.0.1", WHEP)))

    def pump(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        finally:
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve():
        topo.enter("host")  # the connections to the relay from here
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", WHEP))
            threading.Thread(target=pump, args=(conn, up), daemon=True).start()
            threading.Thread(target=pump, args=(up, conn), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener


def candidates(answer):
    return re.findall(r"a=candidate:(\d+) 1 UDP (\d+) (\S+) (\d+) typ (\w+)(?: raddr (\S+) rport (\d+))?\r\n", answer)


def session_list():
    status, _, _, body = relay_http(CTRL, "GET", "/v3/webrtcsessions/list")
    check(status == 200, "list status %d" % status)
    return json.loads(body)["items"]


def server_lines(relay, name):
    return [t for t in relay.texts() if t.startswith("relay: ICE server %s:" % name)]


def watch(topo, relay, workdir, scenario, remote_pattern, min_frames=400):
    """One Chromium viewer for 10 s (and until it decoded more than
    min_frames): the answer's candidates, its media and the listed path."""
    # The harness page with the prelude before it.
    harness = os.path.join(workdir, "harness.html")
    with open(webrtc_e2e.HARNESS, "rb") as f:
        page_bytes = PRELUDE + f.read()
    with open(harness, "wb") as f:
        f.write(page_bytes)
    webrtc_e2e.HARNESS = harness
    page = Page()
    listener = forward_whep(topo)
    server = in_namespace(topo, "viewer", lambda: make_server({"A": page}))
    chrome = None
    try:
        url = "http://127.0.0.1:%d/?%s" % (server.server_address[1], urllib.parse.urlencode(
            {"tag": "A", "wait": 10000, "frames": min_frames, "whep": "/whep?tag=A"}))
        chrome = in_namespace(topo, "viewer", lambda: start_chromium(
            url, os.path.join(workdir, "profile-" + scenario), os.path.join(workdir, "chromium-%s.log" % scenario)))
        check(page.done.wait(60), "no report from the viewer (states %s)" % page.states)
        status, ctype, loc, answer = page.whep
        with open(os.path.join(workdir, "answer-%s.sdp" % scenario), "w") as f:
            f.write(answer)
        check(status == 201, "WHEP status %s: %s" % (status, answer[:200]))
        print("answer candidates:", candidates(answer))
        check("a=ice-lite" not in answer, "a full agent's answer says a=ice-lite")
        check_media(page.report, "A", False, min_frames)
        audio = page_inbound(page.report)[1]
        # 50 Opus packets a second: as long as the video, less a little.
        check(audio.get("packetsReceived", 0) >= min_frames * 50 // 60 - 20,
              "audio: %s packets for %d frames" % (audio.get("packetsReceived"), min_frames))
        items = {i["id"]: i for i in session_list()}
        item = items.get(loc.rsplit("/", 1)[1])
        check(item is not None, "session not listed")
        print("listed:", item["remoteCandidate"])
        check(re.fullmatch(remote_pattern, item["remoteCandidate"]),
              "remoteCandidate %r, expected %s" % (item["remoteCandidate"], remote_pattern))
        relay_http(WHEP, "DELETE", loc)
        return answer
    finally:
        if chrome and chrome.poll() is None:
            chrome.kill()
            chrome.wait()
        server.shutdown()
        listener.close()


def run_inside(relay_bin, workdir, scenario):
    nat = "cone" if scenario in ("cone-stun", "refused") else "symmetric"
    topo = NatTopology(nat, forward_udp=ICE if scenario == "forwarded" else None)
    topo.up()
    coturn = start_coturn(topo, workdir)
    topo.enter("host")  # the main thread: the relay, ffmpeg and the control API
    relay = Relay(relay_bin, [])
    ff = None
    turn = {"url": "turn:%s:%d" % (NatTopology.INTERNET, TURN_PORT), "user": TURN_USER, "pass": TURN_PASS}
    try:
        relay.wait_ready(10)
        hosts = [NatTopology.ROUTER_PUBLIC] if scenario == "forwarded" else []
        stun = {"url": "stun:%s:%d" % (NatTopology.INTERNET, TURN_PORT)}
        # symmetric-turn: coturn as STUN and as TURN server, two clients
        # on one server address.
        servers = {"cone-stun": [stun], "symmetric-turn": [stun, turn],
                   "refused": [dict(turn, **{"pass": "wrong-password"}), {"url": "stun:203.0.113.9:3478"}]}
        status, _, _, _ = relay_http(CTRL, "POST", "/v3/config/ice", json.dumps(
            {"additionalHosts": hosts, "iceServers": servers.get(scenario, [turn])}).encode())
        check(status == 200, "ice config")
        turn_name = "turn:%s:%d" % (NatTopology.INTERNET, TURN_PORT)

        if scenario == "refused":
            # Two offers: the first waits for the servers up to the limit,
            # the second finds them failed already.
            for i in range(2):
                t0 = time.monotonic()
                status, _, headers, body = relay_http(WHEP, "POST", "/live/whep",
                                                      OFFER.format(ufrag="nat%d" % i, fp=FINGERPRINT).encode())
                took = time.monotonic() - t0
                answer = body.decode()
                print("offer %d: %d in %.0f ms, candidates %s" % (i, status, took * 1000, candidates(answer)))
                check(status == 201, "WHEP status %d" % status)
                check(took < LIMIT_S + SLACK_S, "WHEP POST took %.2f s" % took)
                kinds = {c[4] for c in candidates(answer)}
                check(kinds == {"host"}, "candidate types %s" % kinds)
                check(any(c[2] == NatTopology.HOST and c[3] == str(ICE) for c in candidates(answer)),
                      "no host candidate")
                relay_http(WHEP, "DELETE", dict(headers)["Location"])
            check(wait_for(lambda: server_lines(relay, "stun:203.0.113.9:3478"), 12), "no line for the STUN server")
            time.sleep(1)
            lines = server_lines(relay, turn_name) + server_lines(relay, "stun:203.0.113.9:3478")
            print("\n".join(lines))
            check(lines == ["relay: ICE server %s: failed: credentials refused (401)" % turn_name,
                            "relay: ICE server stun:203.0.113.9:3478: failed: no answer from the server"],
                  "server lines %s" % lines)
            return

        ff = ffmpeg_sender(False, 40)
        check(wait_for(lambda: stream_state(CTRL)["ready"], 15), "relay never ready")
        viewer = NatTopology.VIEWER.replace(".", r"\.")
        if scenario == "cone-stun":
            answer = watch(topo, relay, workdir, scenario, r"(host|prflx)/udp/%s/\d+" % viewer)
            check(any(c[4] == "srflx" and c[2] == NatTopology.ROUTER_PUBLIC and c[3] == str(ICE)
                      for c in candidates(answer)), "no srflx candidate with the router's address and the ICE port")
        elif scenario == "symmetric-turn":
            # 10 s of the 60 fps clip, with its audio.
            answer = watch(topo, relay, workdir, scenario, r"relay/udp/%s/\d+" % viewer, min_frames=600)
            check(any(c[4] == "relay" and c[2] == NatTopology.INTERNET and c[5] == NatTopology.ROUTER_PUBLIC
                      for c in candidates(answer)), "no relay candidate on the TURN server")
            check(any(c[4] == "srflx" and c[2] == NatTopology.ROUTER_PUBLIC for c in candidates(answer)),
                  "no srflx candidate")
        else:
            watch(topo, relay, workdir, scenario, r"(host|prflx)/udp/%s/\d+" % viewer)
            # Killed and started again on the same port: the TURN server still
            # holds the first process's allocation; the new one gets its own.
            relay.stop()
            relay.save_log(os.path.join(workdir, "relay-%s-first.log" % scenario))
            relay = Relay(relay_bin, [])
            relay.wait_ready(10)
            relay_http(CTRL, "POST", "/v3/config/ice", json.dumps({"iceServers": [turn]}).encode())
            status, _, _, body = relay_http(WHEP, "POST", "/live/whep", OFFER.format(ufrag="again", fp=FINGERPRINT).encode())
            check(status == 201 and " typ relay " in body.decode(), "no relay candidate after the restart: %s"
                  % server_lines(relay, turn_name))
        names = {"cone-stun": ["stun"], "symmetric-turn": ["stun", "turn"], "forwarded": ["turn"]}[scenario]
        for name in names:
            lines = server_lines(relay, "%s:%s:%d" % (name, NatTopology.INTERNET, TURN_PORT))
            print("\n".join(lines))
            check(len(lines) == 1 and ": failed" not in lines[0], "server lines %s" % lines)
        everything = "\n".join(relay.texts() + relay.errors)
        check(TURN_PASS not in everything, "the TURN password was logged")
    finally:
        if ff and ff.poll() is None:
            ff.kill()
            ff.wait()
        relay.stop()
        relay.save_log(os.path.join(workdir, "relay-%s.log" % scenario))
        coturn.terminate()
        coturn.wait()


def main():
    relay_bin, workdir, scenario = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        return run_test(lambda: run_inside(relay_bin, workdir, scenario))
    missing = [p for p in ("turnserver", "ffmpeg") + (("chromium",) if scenario != "refused" else ())
               if not shutil.which(p)]
    if missing:
        print("skipped: needs " + ", ".join(missing))
        return 77
    if not nat_world_available():
        print("skipped: " + NO_NAT_WORLD)
        return 77
    os.makedirs(workdir, exist_ok=True)
    return run_in_nat_world([sys.executable, os.path.abspath(__file__), relay_bin, workdir, scenario, "--inside"])


if __name__ == "__main__":
    sys.exit(main())
