#!/usr/bin/python3
"""The capture stand-in's MPEG-TS as it arrives over UDP, taken apart here:
the fixed PIDs and stream ids, H.264 in constrained baseline with SPS and PPS
before every IDR, a keyframe at least every 2 seconds in H.264 and AV1, every
Opus packet in a PES of its own with a plain control header (no trim fields),
and a stream that ffmpeg decodes without one error, also over a live bitrate
change (one encoder handing over to the next).

Usage: capture_format_test.py CAPTURE_PROGRAM"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_relay_test import Capture, prepared_runtime, write_control, START_FILES, command_line  # noqa: E402

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e")
sys.path.insert(0, os.path.join(E2E, "relay"))
sys.path.insert(0, os.path.join(E2E, "common"))
from relayrun import check, run_test  # noqa: E402
from webrtc_e2e import nal_units  # noqa: E402

SECONDS = 9
FPS = 30


class Sink:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.sizes = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.data += d
            self.sizes.append(len(d))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def pes_units(data):
    """{pid: [(stream id, pes length field, pts, payload)]}: the PES packets of
    the stream, the last (unfinished) one of each PID left out."""
    check(len(data) % 188 == 0, "%d bytes are no whole number of packets" % len(data))
    collecting, units = {}, {}
    for i in range(0, len(data), 188):
        p = data[i:i + 188]
        check(p[0] == 0x47, "no sync byte at %d" % i)
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if not p[3] & 0x10 or pid not in (0x100, 0x101, 0x102):
            continue
        off = 5 + p[4] if p[3] & 0x20 else 4
        if p[1] & 0x40:
            if pid in collecting:
                units.setdefault(pid, []).append(bytes(collecting[pid]))
            collecting[pid] = bytearray()
        if pid in collecting:
            collecting[pid] += p[off:]
    out = {}
    for pid, pes_list in units.items():
        for pes in pes_list:
            check(pes[:3] == b"\0\0\1", "PES without start code on PID 0x%x" % pid)
            d = pes[8]
            pts = None
            if pes[7] & 0x80:
                b = pes[9:14]
                pts = ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1
            out.setdefault(pid, []).append((pes[3], pes[4] << 8 | pes[5], pts, pes[9 + d:]))
    return out


def obu_types(tu):
    types, i = [], 0
    while i < len(tu):
        header = tu[i]
        check(header & 0x02, "an OBU without its size field")
        i += 2 if header & 0x04 else 1
        size, shift = 0, 0
        while True:
            b = tu[i]
            i += 1
            size |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        types.append((header >> 3) & 0x0F)
        i += size
    check(i == len(tu), "OBU sizes do not add up to the unit")
    return types


def check_keyframe_gaps(pts_list, what):
    check(len(pts_list) >= 3, "%s: %d keyframes" % (what, len(pts_list)))
    gaps = [(b - a) / 90000 for a, b in zip(pts_list, pts_list[1:])]
    # A handover starts the new encoder's timeline afresh: skip that step.
    gaps = [g for g in gaps if g > 0]
    check(max(gaps) <= 2.0 + 1.5 / FPS, "%s: keyframe gaps %r" % (what, gaps))
    return gaps


def stream_format(program, root):
    runtime, folder = prepared_runtime(root, dict(START_FILES, **{"varnix-codec.txt": "h264+av1"}))
    sink = Sink()
    cap = Capture(program, command_line(sink.port), runtime)
    try:
        cap.wait_line("hdr=0 0.3937", 10)
        if cap.texts()[0] != "codec=h264,av1":
            raise SystemExit("skipped: this ffmpeg has no AV1 encoder")
        time.sleep(SECONDS / 2)
        write_control(folder, "varnix-bitrate.txt", "1500")
        cap.wait_line("bitrate=1500", 3)
        time.sleep(SECONDS / 2)
    finally:
        cap.stop()
        sink.stop()
    data = bytes(sink.data)
    check(len(cap.encoder_pids()) == 2, "encoders %r" % cap.texts())
    check(sink.sizes and max(sink.sizes) <= 1316 and all(s % 188 == 0 for s in sink.sizes),
          "datagram sizes %r" % sorted(set(sink.sizes)))
    units = pes_units(data)
    check(set(units) == {0x100, 0x101, 0x102}, "PIDs %s" % [hex(p) for p in units])
    check({u[0] for u in units[0x100]} == {0xE0} and {u[0] for u in units[0x102]} == {0xE0}
          and {u[0] for u in units[0x101]} == {0xBD}, "stream ids")

    idr_pts = []
    for _, _, pts, au in units[0x100]:
        nals = nal_units(au, strip_last=True)
        types = [n[0] & 0x1F for n in nals]
        if 5 in types:
            check(7 in types and 8 in types and types.index(7) < types.index(5) and types.index(8) < types.index(5),
                  "IDR without SPS and PPS before it: NAL types %r" % types)
            sps = nals[types.index(7)]
            check(sps[1] == 66 and sps[2] & 0x40, "SPS profile %d, constraints 0x%02x: not constrained baseline"
                  % (sps[1], sps[2]))
            idr_pts.append(pts)
    check(units[0x100][0][3] and 5 in [n[0] & 0x1F for n in nal_units(units[0x100][0][3], strip_last=True)],
          "the stream does not begin with an IDR")
    h264_gaps = check_keyframe_gaps(idr_pts, "H.264")

    seq_pts = [pts for _, _, pts, tu in units[0x102] if 1 in obu_types(tu)]
    av1_gaps = check_keyframe_gaps(seq_pts, "AV1")

    for _, length, _, payload in units[0x101]:
        check(payload[0] == 0x7F and payload[1] == 0xE0, "Opus control header %s" % payload[:2].hex())
        size, i = 0, 2
        while payload[i] == 0xFF:
            size += 255
            i += 1
        size += payload[i]
        check(len(payload) == i + 1 + size, "an Opus PES with %d bytes for a packet of %d" % (len(payload) - i - 1,
                                                                                              size))
    path = os.path.join(root, "stream.ts")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "null",
                        "-"], capture_output=True, timeout=60)
    # A handover starts the next encoder's timeline afresh (the relay takes a
    # step back in time as one frame); only damage to the units counts here.
    errors = "\n".join(line for line in r.stderr.decode("utf-8", "replace").splitlines()
                       if "non monotonically increasing dts" not in line)
    check(r.returncode == 0 and not errors, "ffmpeg decodes with errors: %s" % errors[-800:])
    print("ok   %d bytes: %d H.264 units (IDR gaps %s s), %d AV1 units (keyframe gaps %s s), %d Opus PES;"
          " decodes cleanly" % (len(data), len(units[0x100]), sorted({round(g, 2) for g in h264_gaps}),
                               len(units[0x102]), sorted({round(g, 2) for g in av1_gaps}), len(units[0x101])))


def main():
    program = sys.argv[1]
    root = tempfile.mkdtemp(prefix="varnix-capture-format-")
    try:
        return run_test(lambda: stream_format(program, root))
    except SystemExit as e:
        print(e)
        return 77
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
