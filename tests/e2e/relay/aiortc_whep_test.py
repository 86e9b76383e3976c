#!/usr/bin/python3
"""aiortc as an independent viewer of the real relay.

ffmpeg encodes a short 60 fps H.264 clip with Opus into an MPEG-TS file; the
relay starts on free ports; aiortc posts a receive-only offer to the WHEP
endpoint and connects; then ffmpeg sends the file unchanged (-c copy) to the
relay's ingest in real time. Checked: every access unit that aiortc
depacketizes equals ffprobe's packet of the file with the same PTS, byte for
byte (NAL units compared with their start codes normalised, as aiortc writes
4-byte ones); RTP timestamps step by 1500 for video and 960 for audio; the
fixed SSRCs; frames decode at the clip's size. Besides, with "--max-sessions 2":
an offer that never connects is listed at first and pruned after the
connect deadline (15 s), and a third offer meanwhile gets 503.
Usage: aiortc_whep_test.py <relay> <workdir>
"""
import asyncio
import json
import os
import subprocess
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from relayrun import Failure, Relay, free_ports, http as relay_http, report  # noqa: E402
from webrtc_e2e import (check_decoded_video, check_ssrcs, capture_h264_units, inbound_by_kind, nal_units,  # noqa: E402
                        recvonly_viewer, steps)

SECONDS = 4


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=60",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS), "-map", "0:v", "-map", "1:a",
         "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "60", "-bf", "0",
         "-c:a", "libopus", "-b:a", "64k", "-streamid", "0:0x100", "-streamid", "1:0x101", "-f", "mpegts", path],
        check=True)


def ffprobe_video_packets(path):
    """{pts: packet bytes} of the video stream, from ffprobe's hex dump."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_data", path],
                         capture_output=True, text=True, check=True).stdout
    packets, pts, data, in_data = {}, None, bytearray(), False
    for line in out.splitlines():
        if line == "[PACKET]":
            pts, data, in_data = None, bytearray(), False
        elif line.startswith("pts="):
            pts = int(line[4:])
        elif line == "data=":
            in_data = True
        elif line == "[/PACKET]":
            packets[pts] = bytes(data)
            in_data = False
        elif in_data and ":" in line:
            hexpart = line.split(":", 1)[1][:40]
            data += bytes.fromhex(hexpart.replace(" ", ""))
    return packets


async def run(relay_bin, workdir):
    clip = os.path.join(workdir, "clip.ts")
    make_clip(clip)
    reference = ffprobe_video_packets(clip)
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(relay_bin, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice,
                              "--max-sessions", 2])
    failures = []
    try:
        try:
            relay.wait_ready(10)
        except Failure as e:
            return [str(e)]
        relay_http(ctrl, "POST", "/v3/config/ice", json.dumps({"additionalHosts": ["127.0.0.1"]}).encode())

        # A viewer that posts its offer and never connects.
        ghost_pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        ghost_pc.addTransceiver("video", direction="recvonly")
        await ghost_pc.setLocalDescription(await ghost_pc.createOffer())
        status, _, gheaders, _ = await asyncio.to_thread(
            relay_http, whep, "POST", "/live/whep", ghost_pc.localDescription.sdp.encode())
        ghost_posted = asyncio.get_running_loop().time()
        if status != 201:
            return ["ghost offer: status %d" % status]
        ghost_id = dict(gheaders)["Location"].rsplit("/", 1)[1]
        await ghost_pc.close()

        received = capture_h264_units()
        pc, frames = recvonly_viewer()
        await pc.setLocalDescription(await pc.createOffer())
        status, _, headers, body = await asyncio.to_thread(
            relay_http, whep, "POST", "/live/whep", pc.localDescription.sdp.encode(), {"User-Agent": "aiortc"})
        if status != 201:
            return ["WHEP status %d %r" % (status, body[:100])]
        await pc.setRemoteDescription(RTCSessionDescription(body.decode(), "answer"))
        for _ in range(100):
            if pc.connectionState == "connected":
                break
            await asyncio.sleep(0.1)
        if pc.connectionState != "connected":
            return ["aiortc not connected: %s" % pc.connectionState]

        # The cap: a third offer is refused while two sessions exist.
        status, _, _, body = await asyncio.to_thread(
            relay_http, whep, "POST", "/live/whep", pc.localDescription.sdp.encode())
        if status != 503 or body != b"too many sessions":
            failures.append("third offer with --max-sessions 2: %d %r" % (status, body))

        ff = await asyncio.create_subprocess_exec(
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip, "-map", "0", "-c", "copy",
            "-streamid", "0:0x100", "-streamid", "1:0x101", "-f", "mpegts",
            "udp://127.0.0.1:%d?pkt_size=1316" % ingest)
        await ff.wait()
        await asyncio.sleep(1.0)
        inbound = await inbound_by_kind(pc)
        await pc.close()

        print("access units: ffprobe %d, depacketized %d" % (len(reference), len(received)))
        pts_sorted = sorted(reference)
        first = next((p for p in pts_sorted if nal_units(reference[p]) == nal_units(received[0][1])), None) \
            if received else None
        if first is None:
            failures.append("first depacketized access unit is not among ffprobe's packets")
        else:
            for ts, data in received:
                pts = first + (ts - received[0][0]) % (1 << 32)
                if pts not in reference or nal_units(reference[pts]) != nal_units(data):
                    failures.append("access unit at PTS %d differs from ffprobe's packet" % pts)
                    break
            if first != pts_sorted[0]:
                failures.append("the first access unit (an IDR) was not the first one received")
        # The relay delivers a unit when the next one begins: the last one
        # never comes.
        if len(received) < len(reference) - 3:
            failures.append("only %d of %d access units arrived" % (len(received), len(reference)))
        vsteps = steps([ts for ts, _ in received])
        if vsteps - {1500}:
            failures.append("video RTP timestamp steps %s" % sorted(vsteps))
        apts = [f.pts for f in frames["audio"]]
        asteps = steps(apts)
        if len(apts) < 100 or asteps - {960}:
            failures.append("%d audio frames, timestamp steps %s" % (len(apts), sorted(asteps)))
        check_decoded_video(frames["video"], len(reference) // 2, "video frames", failures)
        check_ssrcs(inbound, failures)

        def listed():
            status, _, _, body = relay_http(ctrl, "GET", "/v3/webrtcsessions/list")
            return [i["id"] for i in json.loads(body)["items"]]

        loop = asyncio.get_running_loop()
        if loop.time() - ghost_posted < 14 and ghost_id not in await asyncio.to_thread(listed):
            failures.append("the unconnected session was not listed before its deadline")
        while ghost_id in await asyncio.to_thread(listed) and loop.time() - ghost_posted < 25:
            await asyncio.sleep(0.5)
        gone_after = loop.time() - ghost_posted
        print("unconnected session pruned %.1f s after its offer" % gone_after)
        if not 14 <= gone_after < 25:
            failures.append("unconnected session pruned after %.1f s" % gone_after)
    finally:
        relay.stop()
        relay.save_log(os.path.join(workdir, "relay.log"))
    return failures


def main():
    relay_bin, workdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(workdir, exist_ok=True)
    return report(asyncio.run(run(relay_bin, workdir)))


if __name__ == "__main__":
    sys.exit(main())
