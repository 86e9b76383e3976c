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
Exit 77 (skipped) without root, ip or chromium.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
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

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = open(os.path.join(HERE, "chromium_harness.html"), "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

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
                body = answer.encode()
                self.send_response(201)
                self.send_header("Content-Type", "application/sdp")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                result["report"] = json.loads(data)
                self.send_response(200)
                self.end_headers()
                done.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = os.path.join(workdir, "profile")
    shutil.rmtree(profile, ignore_errors=True)
    chrome = subprocess.Popen(
        ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
         "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
         "--user-data-dir=" + profile, "http://127.0.0.1:%d/" % server.server_address[1]],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, "chromium.log"), "w"))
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
    stats = report["stats"]
    inbound = {s["kind"]: s for s in stats if s["type"] == "inbound-rtp"}
    remote_out = {s["kind"] for s in stats if s["type"] == "remote-outbound-rtp"}
    v, a = inbound.get("video", {}), inbound.get("audio", {})
    codecs = {s["id"]: s for s in stats if s["type"] == "codec"}
    print("video:", {k: v.get(k) for k in ("ssrc", "framesDecoded", "keyFramesDecoded", "frameWidth",
                                             "packetsLost", "nackCount")},
          "codec", codecs.get(v.get("codecId"), {}).get("mimeType"))
    print("audio:", {k: a.get(k) for k in ("ssrc", "packetsReceived", "packetsLost")})
    print("tool:", tool_line)
    if v.get("ssrc") != (0x56525857 if av1 else 0x56525856) or a.get("ssrc") != 0x56525841:
        failures.append("SSRCs")
    if codecs.get(v.get("codecId"), {}).get("mimeType") != ("video/AV1" if av1 else "video/H264"):
        failures.append("codec")
    if v.get("framesDecoded", 0) < FRAMES - 2 or v.get("keyFramesDecoded", 0) < 1 or v.get("frameWidth") != 320:
        failures.append("video decoding")
    if a.get("packetsReceived", 0) < 30:
        failures.append("audio packets")
    if not {"video", "audio"} <= remote_out:
        failures.append("sender reports for " + ",".join(sorted({"video", "audio"} - remote_out)))
    if drop:
        fields = dict(kv.split("=") for kv in tool_line.split()[1:]) if tool_line else {}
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
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("chromium"):
        print("skipped: needs root, ip and chromium")
        return 77
    os.makedirs(workdir, exist_ok=True)
    make_clip(os.path.join(workdir, "clip.obu" if extra == ["av1"] else "clip.h264"))
    ns = "vxrtc%d" % os.getpid()
    run = lambda *c: subprocess.run(list(c), check=True)
    try:
        run("ip", "netns", "add", ns)
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "link", "add", "vx0", "type", "veth", "peer", "name", "vx1")
        run("ip", "-n", ns, "addr", "add", "10.214.0.1/24", "dev", "vx0")
        run("ip", "-n", ns, "addr", "add", "10.214.0.2/24", "dev", "vx1")
        run("ip", "-n", ns, "link", "set", "vx0", "up")
        run("ip", "-n", ns, "link", "set", "vx1", "up")
        run("ip", "-n", ns, "route", "add", "default", "dev", "vx0")
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), tool, workdir,
                               extra[0] if extra else "-", "--inside"]).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


if __name__ == "__main__":
    sys.exit(main())
