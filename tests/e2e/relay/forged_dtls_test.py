#!/usr/bin/python3
"""A forged DTLS record from the viewer's address does not end the viewer.

In a network namespace of its own: the real relay fed live by ffmpeg, an
aiortc viewer connected through WHEP. Once frames arrive, one datagram of
14 bytes goes to the relay's ICE port from the viewer's address and port
(read from the relay's session list, field "remoteCandidate"), sent through
a raw socket with a header of its own: a DTLS record of epoch 1 with a body
of one byte, which no cipher can have produced. Checked afterwards: the
viewer is still connected and decodes frames for seconds on, the session is
still listed, and the relay logged the record as discarded.
Usage: forged_dtls_test.py <relay> <workdir>
Exit 77 (skipped) without root, ip or ffmpeg.
"""
import asyncio
import json
import os
import socket
import struct
import sys

from aiortc import RTCSessionDescription

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from relayrun import Relay, free_ports, http as relay_http, report  # noqa: E402
from netns import NO_NETNS, netns_available, run_in_netns  # noqa: E402
from webrtc_e2e import recvonly_viewer  # noqa: E402

AFTER = 4.0  # seconds watched after the forged datagram


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def forged_udp(src, sport, dst, dport, payload):
    """An IPv4 packet with a UDP datagram from src:sport to dst:dport."""
    length = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, socket.IPPROTO_UDP, length)
    udp = struct.pack("!HHHH", sport, dport, length, 0) + payload
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xffff) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 0x4654, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + udp


def send_forged(src, sport, dst, dport, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)  # IP_HDRINCL implied
    try:
        s.sendto(forged_udp(src, sport, dst, dport, payload), (dst, 0))
    finally:
        s.close()


def sessions(ctrl):
    status, _, _, body = relay_http(ctrl, "GET", "/v3/webrtcsessions/list")
    return json.loads(body)["items"] if status == 200 else []


async def run(relay_bin, workdir):
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(relay_bin, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
    failures = []
    ff = None
    try:
        if not relay.wait_line(lambda t: t.startswith("relay bereit"), 10):
            return ["relay did not start"]
        ff = await asyncio.create_subprocess_exec(
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440",
            "-t", "30", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30", "-bf", "0",
            "-c:a", "libopus", "-streamid", "0:0x100", "-streamid", "1:0x101", "-f", "mpegts",
            "udp://127.0.0.1:%d?pkt_size=1316" % ingest)

        pc, frames = recvonly_viewer()
        await pc.setLocalDescription(await pc.createOffer())
        status, _, headers, body = await asyncio.to_thread(
            relay_http, whep, "POST", "/live/whep", pc.localDescription.sdp.encode())
        if status != 201:
            return ["WHEP status %d %r" % (status, body[:100])]
        session_id = dict(headers)["Location"].rsplit("/", 1)[1]
        await pc.setRemoteDescription(RTCSessionDescription(body.decode(), "answer"))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 15
        while len(frames["video"]) < 30 and loop.time() < deadline:
            await asyncio.sleep(0.1)
        if len(frames["video"]) < 30:
            return ["only %d frames before the forgery (%s)" % (len(frames["video"]), pc.connectionState)]

        mine = [s for s in await asyncio.to_thread(sessions, ctrl) if s["id"] == session_id]
        if not mine or mine[0]["remoteCandidate"].count("/") != 3:
            return ["session not listed with its remote candidate: %r" % mine]
        _, proto, address, port = mine[0]["remoteCandidate"].split("/")
        if proto != "udp" or ":" in address:
            return ["unexpected remote candidate %s" % mine[0]["remoteCandidate"]]
        # Type application data, DTLS 1.2, epoch 1, a sequence number ahead
        # of the viewer's, a body of one byte.
        record = bytes([23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0x10, 0, 0, 1, 0x42])
        # Any address of the relay will do: its socket listens on all.
        send_forged(address, int(port), "10.214.0.1", ice, record)
        forged_at = loop.time()
        print("forged %d-byte record from %s:%s after %d frames" % (len(record), address, port,
                                                                     len(frames["video"])))

        count, last_growth = len(frames["video"]), forged_at
        at_forgery = count
        while loop.time() - forged_at < AFTER:
            await asyncio.sleep(0.1)
            if len(frames["video"]) > count:
                count, last_growth = len(frames["video"]), loop.time()
        after = count - at_forgery
        print("%d frames in the %.0f s after the forgery, the last %.1f s after it; viewer %s" %
              (after, AFTER, last_growth - forged_at, pc.connectionState))
        if after < 15 * AFTER or last_growth - forged_at < AFTER - 1:
            failures.append("video stopped after the forged record: %d frames, the last %.1f s after it" %
                            (after, last_growth - forged_at))
        if pc.connectionState != "connected":
            failures.append("viewer %s after the forged record" % pc.connectionState)
        if session_id not in [s["id"] for s in await asyncio.to_thread(sessions, ctrl)]:
            failures.append("the session is no longer listed")
        if not any("invalid record from %s:%s discarded" % (address, port) in t for t in relay.texts()):
            failures.append("the relay did not log the discarded record")
        await pc.close()
    finally:
        if ff and ff.returncode is None:
            ff.kill()
            await ff.wait()
        relay.stop()
        relay.save_log(os.path.join(workdir, "relay.log"))
    return failures


def main():
    relay_bin, workdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        return report(asyncio.run(run(relay_bin, workdir)))
    if not netns_available():
        print("skipped: " + NO_NETNS)
        return 77
    os.makedirs(workdir, exist_ok=True)
    return run_in_netns([sys.executable, os.path.abspath(__file__), relay_bin, workdir, "--inside"], veth=True)


if __name__ == "__main__":
    sys.exit(main())
