#!/usr/bin/python3
"""Headless Chromium as a viewer of the relay's WebRTC transport.

Runs in a network namespace of its own with a veth pair (Chromium gathers no
candidates on loopback alone): a small http.server serves the harness page
and hands the page's offer to peer_tool (our transport), which answers and
sends a 60 fps H.264 clip with Opus frames. The page reports getStats():
ICE, DTLS and SRTP must complete, all frames decode at the clip's size, the
fixed SSRCs appear, sender reports arrive (remote-outbound-rtp), audio packets
arrive. With a drop fraction, Chromium's NACKs make up for the drops.
Usage: chromium_viewer.py <peer_tool> <workdir> [drop-fraction | av1]
Exit 77 (skipped) without chromium or a network namespace.
"""
import json
import os
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from netns import NO_NETNS, netns_available, run_in_netns  # noqa: E402
from webrtc_e2e import (SSRC_AV1, SSRC_H264, SSRC_OPUS, QuietHandler, page_inbound, serve_loopback,  # noqa: E402
                        start_chromium, tool_fields)

FRAMES = 60


def make_clip(path):
    src = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           "testsrc=size=320x240:rate=60", "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p"]
    if path.endswith(".obu"):
        subprocess.run(src + ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-g", "30",
                              "-f", "obu", path], check=True)
    else:
        subprocess.run(src + ["-c:v", "libx264", "-profile:v", "baseline", "-x264-params", "aud=1:keyint=30",
                              "-bsf:v", "h264_mp4toannexb", "-f", "h264", path], check=True)


def serve(tool, clip, extra, workdir):
    """Inside the namespace: serve the page, run the tool, wait for the result."""
    done = threading.Event()
    result = {}

    class Handler(QuietHandler):
        def do_GET(self):
            self.reply_harness()

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            if self.path == "/whep":
                err = open(os.path.join(workdir, "tool.err"), "w")
                proc = subprocess.Popen([tool, clip] + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=err, text=True)
                result["proc"] = proc
                proc.stdin.write(data.replace("\r\n", "\n") + "END\n")
                proc.stdin.flush()
                answer = ""
                for line in proc.stdout:
                    if line.strip() == "END":
                        break
                    answer += line
                self.reply(201, answer.encode(), "application/sdp")
            else:
                result["report"] = json.loads(data)
                self.reply(200)
                done.set()

    server = serve_loopback(Handler)
    chrome = start_chromium("http://127.0.0.1:%d/" % server.server_address[1], os.path.join(workdir, "profile"),
                            os.path.join(workdir, "chromium.log"))
    done.wait(60)
    chrome.terminate()
    try:
        chrome.wait(10)
    except subprocess.TimeoutExpired:
        chrome.kill()
    tool_out = ""
    if "proc" in result:
        tool_out = result["proc"].communicate(timeout=20)[0]
    server.shutdown()
    return result.get("report"), tool_out.strip().splitlines()[-1] if tool_out.strip() else ""


def check(report, tool_line, drop, av1):
    failures = []
    if not report:
        return ["no report from the page"]
    if report.get("error"):
        return ["page: " + report["error"]]
    if report.get("state") != "connected":
        failures.append("connection state " + str(report.get("state")))
    v, a, mime, remote_out = page_inbound(report)
    print("video:", {k: v.get(k) for k in ("ssrc", "framesDecoded", "keyFramesDecoded", "frameWidth",
                                             "packetsLost", "nackCount")}, "codec", mime)
    print("audio:", {k: a.get(k) for k in ("ssrc", "packetsReceived", "packetsLost")})
    print("tool:", tool_line)
    if v.get("ssrc") != (SSRC_AV1 if av1 else SSRC_H264) or a.get("ssrc") != SSRC_OPUS:
        failures.append("SSRCs")
    if mime != ("video/AV1" if av1 else "video/H264"):
        failures.append("codec")
    if v.get("framesDecoded", 0) < FRAMES - 2 or v.get("keyFramesDecoded", 0) < 1 or v.get("frameWidth") != 320:
        failures.append("video decoding")
    if a.get("packetsReceived", 0) < 30:
        failures.append("audio packets")
    if not {"video", "audio"} <= remote_out:
        failures.append("sender reports for " + ",".join(sorted({"video", "audio"} - remote_out)))
    if drop:
        fields = tool_fields(tool_line)
        if v.get("nackCount", 0) == 0 or int(fields.get("retransmitted", 0)) == 0:
            failures.append("no NACK / retransmission")
        if v.get("packetsLost", 99) > 2:
            failures.append("packets lost %s" % v.get("packetsLost"))
    return failures


def main():
    tool, workdir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    extra = sys.argv[3:]
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        av1 = sys.argv[3] == "av1"
        extra = [sys.argv[3]] if sys.argv[3] not in ("-", "av1") else []
        clip = os.path.join(workdir, "clip.obu" if av1 else "clip.h264")
        report, tool_line = serve(tool, clip, extra, workdir)
        failures = check(report, tool_line, bool(extra), av1)
        for f in failures:
            print("FAIL:", f)
        return 1 if failures else 0
    if not shutil.which("chromium"):
        print("skipped: needs chromium")
        return 77
    if not netns_available():
        print("skipped: " + NO_NETNS)
        return 77
    os.makedirs(workdir, exist_ok=True)
    make_clip(os.path.join(workdir, "clip.obu" if extra == ["av1"] else "clip.h264"))
    return run_in_netns([sys.executable, os.path.abspath(__file__), tool, workdir, extra[0] if extra else "-",
                         "--inside"], veth=True)


if __name__ == "__main__":
    sys.exit(main())
