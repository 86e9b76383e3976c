#!/usr/bin/python3
"""aiortc as an independent viewer of the relay's WebRTC transport.

Makes a short H.264 clip with ffmpeg, starts peer_tool (our transport), offers
receive-only video and audio with aiortc, and checks: ICE, DTLS and SRTP
complete; every access unit that aiortc depacketizes equals the clip's access
unit byte for byte; frames decode at the clip's size; RTP timestamps step by
1500 (video, 60 fps) and 960 (audio); the fixed SSRCs; with a drop fraction,
NACKs make up for the dropped packets.
Usage: aiortc_viewer.py <peer_tool> <workdir> [drop-fraction]
"""
import asyncio
import os
import subprocess
import sys

from aiortc import RTCSessionDescription

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from webrtc_e2e import (check_decoded_video, check_ssrcs, capture_h264_units, inbound_by_kind, nal_units,  # noqa: E402
                        recvonly_viewer, steps, tool_fields)

FRAMES = 60


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=60", "-frames:v", str(FRAMES), "-c:v", "libx264",
         "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-x264-params", "aud=1:keyint=30",
         "-bsf:v", "h264_mp4toannexb", "-f", "h264", path],
        check=True)
    data = open(path, "rb").read()
    # Access units as aiortc rebuilds them: 00 00 00 01 before each NAL unit.
    nals = nal_units(data, strip_last=True)
    units = []
    for n in nals:
        if n[0] & 0x1F == 9 or not units:
            units.append(b"")
        units[-1] += b"\x00\x00\x00\x01" + n
    return units


async def main():
    tool, workdir = sys.argv[1], sys.argv[2]
    drop = sys.argv[3] if len(sys.argv) > 3 else None
    units = make_clip(os.path.join(workdir, "clip.h264"))

    received = capture_h264_units()
    pc, frames = recvonly_viewer()
    await pc.setLocalDescription(await pc.createOffer())

    args = [tool, os.path.join(workdir, "clip.h264")] + ([drop] if drop else [])
    proc = await asyncio.create_subprocess_exec(*args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write((pc.localDescription.sdp + "END\n").encode())
    await proc.stdin.drain()
    answer = ""
    while True:
        line = (await asyncio.wait_for(proc.stdout.readline(), 10)).decode()
        if not line or line.strip() == "END":
            break
        answer += line
    assert "a=ice-lite" in answer, answer
    await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
    out, _ = await asyncio.wait_for(proc.communicate(), 40)
    stats_line = out.decode().strip().splitlines()[-1] if out else ""
    await asyncio.sleep(0.3)
    inbound = await inbound_by_kind(pc)
    await pc.close()

    failures = []
    if proc.returncode != 0:
        failures.append("peer_tool exit %s" % proc.returncode)
    print("tool:", stats_line)
    print("access units: sent %d, depacketized %d" % (len(units), len(received)))
    # A unit that aiortc dropped (incomplete in time) leaves a gap; the
    # others are matched to the clip by their RTP timestamp.
    base = units.index(received[0][1]) if received and received[0][1] in units else None
    if base is None:
        failures.append("first depacketized access unit is not in the clip")
    else:
        for ts, data in received:
            step = (ts - received[0][0]) % (1 << 32)
            k = base + step // 1500
            if step % 1500 or k >= len(units) or data != units[k]:
                failures.append("access unit at timestamp +%d differs from the clip's" % step)
                break
    if len(received) < len(units) - (2 if drop is None else 6):
        failures.append("only %d of %d access units arrived" % (len(received), len(units)))
    vsteps = steps([ts for ts, _ in received])
    if drop is None and vsteps - {1500}:
        failures.append("video RTP timestamp steps %s" % sorted(vsteps))
    check_decoded_video(frames["video"], FRAMES // 2, "frames", failures)
    audio = frames["audio"]
    if len(audio) < 10:
        failures.append("only %d audio frames" % len(audio))
    asteps = steps([f.pts for f in audio])
    if asteps - {960}:
        failures.append("audio timestamp steps %s" % sorted(asteps))
    check_ssrcs(inbound, failures)
    if drop is not None:
        fields = tool_fields(stats_line)
        if int(fields.get("dropped", 0)) == 0 or int(fields.get("retransmitted", 0)) == 0:
            failures.append("drop switch: no drops or no retransmissions: " + stats_line)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
