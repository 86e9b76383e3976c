"""Helpers shared by the WebRTC end-to-end tests (aiortc and headless
Chromium as viewers of the transport and of the relay).

aiortc side: a receive-only peer that prefers H.264, records every access
unit its depacketizer hands to the decoder and collects the decoded frames;
Annex-B splitting to compare those units with the source; the checks on RTP
timestamp steps, decoded frames and the fixed SSRCs.
Chromium side: the quiet HTTP handler that serves the harness page, the
headless browser launch and the inbound figures of a page's getStats()
report (the tests run inside a network namespace with a veth pair, netns.py:
Chromium gathers no candidates on loopback alone).
The aiortc imports happen on first use, so the Chromium tests need no aiortc.
"""
import asyncio
import http.server
import os
import shutil
import subprocess
import threading

HARNESS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webrtc", "chromium_harness.html")
SSRC_H264, SSRC_AV1, SSRC_OPUS = 0x56525856, 0x56525857, 0x56525841


# --- H.264 Annex-B -------------------------------------------------------

def nal_units(data, strip_last=False):
    """NAL units of an Annex-B buffer (start codes removed; trailing zero
    bytes of a unit belong to the next start code, those of the last unit are
    kept unless strip_last)."""
    starts, i = [], 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    out = []
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        n = data[s:e]
        if k + 1 < len(starts) or strip_last:
            n = n.rstrip(b"\x00")
        if n:
            out.append(n)
    return out


# --- aiortc viewer -------------------------------------------------------

def capture_h264_units():
    """From now on every access unit aiortc's H.264 decoder gets is also
    appended to the returned list as (RTP timestamp, bytes)."""
    from aiortc.codecs import h264

    received = []
    original_decode = h264.H264Decoder.decode

    def capture(self, encoded_frame):
        received.append((encoded_frame.timestamp, bytes(encoded_frame.data)))
        return original_decode(self, encoded_frame)

    h264.H264Decoder.decode = capture
    return received


def recvonly_viewer():
    """A peer connection offering receive-only H.264 video and audio, without
    ICE servers; returns it and {"video": [...], "audio": [...]}, which fill
    with the decoded frames of each track."""
    from aiortc import RTCConfiguration, RTCPeerConnection
    from aiortc.rtcrtpreceiver import RTCRtpReceiver

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    vt = pc.addTransceiver("video", direction="recvonly")
    vt.setCodecPreferences([c for c in RTCRtpReceiver.getCapabilities("video").codecs
                            if c.mimeType == "video/H264"])
    pc.addTransceiver("audio", direction="recvonly")
    frames = {"video": [], "audio": []}

    async def consume(track):
        try:
            while True:
                frames[track.kind].append(await track.recv())
        except Exception:
            pass

    pc.on("track", lambda t: asyncio.ensure_future(consume(t)))
    return pc, frames


async def inbound_by_kind(pc):
    """The peer's inbound-rtp stats, by kind."""
    report = await pc.getStats()
    return {s.kind: s for s in report.values() if s.type == "inbound-rtp"}


def steps(values):
    """The set of differences between neighbouring values."""
    return {values[k + 1] - values[k] for k in range(len(values) - 1)}


def check_decoded_video(video, minimum, what, failures):
    """At least minimum frames decoded, the first at the clips' 320x240."""
    if len(video) < minimum or (video and (video[0].width, video[0].height) != (320, 240)):
        failures.append("decoded %d %s" % (len(video), what))


def check_ssrcs(inbound, failures):
    """The fixed SSRCs of H.264 video and Opus audio."""
    if "video" not in inbound or inbound["video"].ssrc != SSRC_H264:
        failures.append("video SSRC")
    if "audio" not in inbound or inbound["audio"].ssrc != SSRC_OPUS:
        failures.append("audio SSRC")


def tool_fields(stats_line):
    """key=value fields after the first word of a stats line."""
    return dict(kv.split("=") for kv in stats_line.split()[1:]) if stats_line else {}


# --- headless Chromium ---------------------------------------------------

class QuietHandler(http.server.BaseHTTPRequestHandler):
    """Request handler without access log and with a one-call reply."""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="text/plain", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def reply_harness(self):
        with open(HARNESS, "rb") as f:
            self.reply(200, f.read(), "text/html")


def serve_loopback(handler):
    """A threading HTTP server on a free loopback port, already serving."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_chromium(url, profile, log_path):
    """Headless Chromium with a fresh profile, fake media devices and
    autoplay, opening url; its stderr goes to log_path."""
    shutil.rmtree(profile, ignore_errors=True)
    return subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--user-data-dir=" + profile, url],
        # Chromium's singleton folder goes into TMPDIR: keep it beside the
        # profile, not in the machine's /tmp.
        env=dict(os.environ, TMPDIR=os.path.dirname(os.path.abspath(profile))),
        stdout=subprocess.DEVNULL, stderr=open(log_path, "w"))


def page_inbound(report):
    """From a page's getStats() report: inbound video and audio stats, the
    video codec's MIME type and the kinds with sender reports."""
    stats = report["stats"]
    ins = {s["kind"]: s for s in stats if s["type"] == "inbound-rtp"}
    codecs = {s["id"]: s for s in stats if s["type"] == "codec"}
    remote_out = {s["kind"] for s in stats if s["type"] == "remote-outbound-rtp"}
    v, a = ins.get("video", {}), ins.get("audio", {})
    return v, a, codecs.get(v.get("codecId"), {}).get("mimeType"), remote_out
