#!/usr/bin/python3
"""Headless Chromium watching the real relay through WHEP.

Runs in a network namespace of its own (Chromium gathers no candidates on
loopback alone; the relay's fixed ports are private to the namespace): the
relay with its default ports, ffmpeg sending a live 60 fps clip with Opus as
MPEG-TS to the ingest, a small http.server that serves the harness page and
forwards its WHEP requests to the relay (as the shell's viewer server does),
and Chromium with one or more harness pages.

Scenarios:
  main  H.264. Viewer A reports getStats after 10 s (frames, keyframes,
        resolution, codec, audio level, fixed SSRCs, sender reports) and is
        ended by DELETE; viewer B is kicked through the control API; viewer C
        vanishes (Chromium killed) and must be pruned after consent expires.
        The answer's form, the session list and one "erstes IDR
        durchgelassen" line per viewer are checked.
  drop  H.264 with the relay's test switch dropping 1 % of video packets:
        Chromium's NACKs make up for them (nackCount > 0, packetsLost ~ 0).
  av1   Codec mode "auto" with H.264 on PID 0x100 and AV1 on PID 0x102: the
        viewer gets AV1.
Usage: chromium_whep_test.py <relay> <workdir> <scenario>
Exit 77 (skipped) without chromium, ffmpeg or a network namespace.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from relayrun import Relay, check, http as relay_http, run_test, stream_state  # noqa: E402
from netns import NO_NETNS, netns_available, run_in_netns  # noqa: E402
from webrtc_e2e import (SSRC_AV1, SSRC_H264, SSRC_OPUS, QuietHandler, page_inbound, serve_loopback,  # noqa: E402
                        start_chromium)

WHEP, CTRL, INGEST, ICE = 8889, 9997, 8558, 8189
EXTRA_HOSTS = ["192.0.2.7", "198.51.100.1"]


def ffmpeg_sender(av1, seconds):
    args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=60",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-t", str(seconds), "-map", "0:v", "-map", "1:a"]
    if av1:
        args += ["-map", "0:v"]  # a second encoding of the picture, as AV1
    args += ["-c:v:0", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "60", "-bf", "0",
             "-pix_fmt", "yuv420p", "-b:v:0", "3M"]
    if av1:
        args += ["-c:v:1", "libsvtav1", "-preset:v:1", "12", "-g:v:1", "60", "-svtav1-params", "lp=4",
                 "-b:v:1", "2M", "-streamid", "0:0x100", "-streamid", "1:0x101", "-streamid", "2:0x102"]
    else:
        args += ["-streamid", "0:0x100", "-streamid", "1:0x101"]
    args += ["-c:a", "libopus", "-b:a", "64k", "-f", "mpegts", "-max_delay", "700000",
             "udp://127.0.0.1:%d?pkt_size=1316" % INGEST]
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Page:
    def __init__(self):
        self.report = None
        self.states = []
        self.whep = None  # (status, content type, location, answer)
        self.user_agent = None
        self.done = threading.Event()


def make_server(pages):
    class Handler(QuietHandler):
        def _tag(self):
            return urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("tag", [""])[0]

        def do_GET(self):
            self.reply_harness()

        def do_POST(self):
            data = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            path = urllib.parse.urlparse(self.path).path
            page = pages.get(self._tag())
            if path == "/whep" and page is not None:
                # Forwarded like the shell's viewer server: the viewer's
                # user agent and a name query.
                page.user_agent = self.headers.get("User-Agent", "")
                c = http.client.HTTPConnection("127.0.0.1", WHEP, timeout=10)
                c.request("POST", "/live/whep?name=" + self._tag(), body=data,
                          headers={"User-Agent": page.user_agent, "Content-Type": "application/sdp"})
                r = c.getresponse()
                answer = r.read()
                page.whep = (r.status, r.getheader("Content-Type"), r.getheader("Location"), answer.decode())
                c.close()
                self.reply(r.status, answer, r.getheader("Content-Type") or "text/plain")
            elif path == "/state" and page is not None:
                page.states.append((time.monotonic(), data.decode()))
                self.reply(200)
            elif path == "/result" and page is not None:
                page.report = json.loads(data)
                page.done.set()
                self.reply(200)
            else:
                self.reply(404)

    return serve_loopback(Handler)


def session_list():
    status, _, _, body = relay_http(CTRL, "GET", "/v3/webrtcsessions/list")
    check(status == 200, "list status %d" % status)
    return json.loads(body)["items"]


def session_id(page):
    return page.whep[2].rsplit("/", 1)[1]


def check_answer(page, tag):
    check(page.whep is not None, "%s: no WHEP request" % tag)
    status, ctype, loc, answer = page.whep
    check(status == 201, "%s: WHEP status %s: %s" % (tag, status, answer[:200]))
    check(ctype == "application/sdp", "%s: content type %s" % (tag, ctype))
    check(re.fullmatch(r"/live/whep/[0-9a-f]{32}", loc or ""), "%s: Location %r" % (tag, loc))
    check("a=ice-lite\r\n" in answer, "%s: no a=ice-lite" % tag)
    check(re.search(r"a=candidate:\S+ 1 UDP \d+ 10\.214\.0\.\d+ %d typ host\r\n" % ICE, answer),
          "%s: no host candidate on the ICE port" % tag)
    block = "".join("a=candidate:%d 1 UDP %d %s %d typ host\r\n" % (900 + i, 1686052607 - i, h, ICE)
                    for i, h in enumerate(EXTRA_HOSTS))
    check(block + "a=end-of-candidates" in answer, "%s: additional hosts not as expected" % tag)


def check_media(report, tag, av1, min_frames=500):
    check(report and not report.get("error"), "%s: page error %s" % (tag, report and report.get("error")))
    check(report["state"] == "connected", "%s: state %s" % (tag, report["state"]))
    v, a, mime, remote_out = page_inbound(report)
    print("%s video:" % tag, {k: v.get(k) for k in ("ssrc", "framesDecoded", "keyFramesDecoded", "frameWidth",
                                                    "frameHeight", "packetsLost", "nackCount")}, mime)
    print("%s audio:" % tag, {k: a.get(k) for k in ("ssrc", "packetsReceived", "packetsLost", "audioLevel")})
    check(mime == ("video/AV1" if av1 else "video/H264"), "%s: codec %s" % (tag, mime))
    check(v.get("ssrc") == (SSRC_AV1 if av1 else SSRC_H264) and a.get("ssrc") == SSRC_OPUS, "%s: SSRCs" % tag)
    check(v.get("framesDecoded", 0) > min_frames, "%s: framesDecoded %s" % (tag, v.get("framesDecoded")))
    check(v.get("keyFramesDecoded", 0) >= 1, "%s: no keyframe decoded" % tag)
    check((v.get("frameWidth"), v.get("frameHeight")) == (640, 360), "%s: resolution" % tag)
    check(a.get("packetsReceived", 0) > 300 and a.get("audioLevel", 0) > 0, "%s: audio" % tag)
    check({"video", "audio"} <= remote_out, "%s: no sender reports for %s" % (tag, {"video", "audio"} - remote_out))
    return v


def check_first_keyframe_lines(relay, page, tag, av1):
    sid = session_id(page)[:6]
    what = "AV1 erstes Keyframe durchgelassen" if av1 else "H264 erstes IDR durchgelassen"
    lines = [t for t in relay.texts() if t.startswith("relay: %s %s (" % (sid, what))]
    check(len(lines) == 1, "%s: %d first-keyframe lines" % (tag, len(lines)))
    news = [t for t in relay.texts() if t.startswith("relay: %s Session neu -> %s" % (sid, "AV1" if av1 else "H264"))]
    check(len(news) == 1, "%s: no session line" % tag)
    # The viewer joined mid-GOP: its video starts with the next keyframe,
    # within one GOP (1 s) of its session's start.
    with relay.lock:
        at = {text: t for t, text in relay.lines}
    wait = at[lines[0]] - at[news[0]]
    print("%s: first keyframe %.2f s after the session started" % (tag, wait))
    check(-0.05 <= wait <= 1.3, "%s: first keyframe %.2f s after the session started" % (tag, wait))


def wait_for(pred, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = pred()
        if r:
            return r
        time.sleep(step)
    return None


def run_inside(relay_bin, workdir, scenario):
    av1 = scenario == "av1"
    args = []
    if scenario == "drop":
        args += ["--test-drop-video", "0.01"]
    if av1:
        args += ["--codec", "auto"]
    relay = Relay(relay_bin, args)
    ff = server = None
    chromes = {}
    try:
        relay.wait_ready(10)
        status, _, _, _ = relay_http(CTRL, "POST", "/v3/config/ice",
                                     json.dumps({"additionalHosts": EXTRA_HOSTS}).encode())
        check(status == 200, "ice config")
        ff = ffmpeg_sender(av1, 75 if scenario == "main" else 35)
        check(wait_for(lambda: stream_state(CTRL)["ready"], 15), "relay never ready")
        tags = {"A": 10000} if scenario != "main" else {"A": 10000, "B": 3000, "C": 3000}
        min_frames = 400 if scenario == "drop" else 500
        pages = {t: Page() for t in tags}
        server = make_server(pages)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        # One browser per viewer (headless Chromium opens one target).
        chromes = {}
        for t, w in tags.items():
            chromes[t] = start_chromium(
                base + "?" + urllib.parse.urlencode({"tag": t, "wait": w, "frames": min_frames if t == "A" else 0,
                                                    "whep": "/whep?tag=" + t}),
                os.path.join(workdir, "profile-%s-%s" % (scenario, t)),
                os.path.join(workdir, "chromium-%s-%s.log" % (scenario, t)))

        check(pages["A"].done.wait(55), "no report from viewer A")
        for t in tags:
            check(pages[t].done.wait(10), "no report from viewer %s" % t)
            check_answer(pages[t], t)
        v = check_media(pages["A"].report, "A", av1, min_frames)
        for t in tags:
            check_first_keyframe_lines(relay, pages[t], t, av1)

        if scenario == "drop":
            check(v.get("nackCount", 0) > 0, "no NACKs with 1 % dropped")
            check(v.get("packetsLost", 99) <= 3, "packetsLost %s" % v.get("packetsLost"))
        if av1:
            state = stream_state(CTRL)
            check(state["needAV1"] and not state["needH264"], "need flags %s" % state)

        items = {i["id"]: i for i in session_list()}
        for t in tags:
            item = items.get(session_id(pages[t]))
            check(item is not None, "%s not listed" % t)
            print("%s listed:" % t, item)
            check(item["state"] == "read" and item["path"] == "live", "%s: list state" % t)
            check(item["query"] == "name=" + t, "%s: query %r" % (t, item["query"]))
            check(item["userAgent"] == pages[t].user_agent and "Chrome" in item["userAgent"], "%s: user agent" % t)
            check(re.fullmatch(r"(host|prflx)/udp/10\.214\.0\.\d+/\d+", item["remoteCandidate"]),
                  "%s: remoteCandidate %r" % (t, item["remoteCandidate"]))
            check(item["bytesSent"] > 0, "%s: bytesSent 0" % t)

        # DELETE of the Location ends A at once.
        status, _, _, body = relay_http(WHEP, "DELETE", pages["A"].whep[2])
        check(status == 200 and body == b"ok", "DELETE gave %d %r" % (status, body))
        check(session_id(pages["A"]) not in {i["id"] for i in session_list()}, "A listed after DELETE")
        status, _, _, _ = relay_http(WHEP, "DELETE", pages["A"].whep[2])
        check(status == 404, "second DELETE gave %d" % status)
        if scenario != "main":
            return

        # A kick ends B: gone from the list, and Chromium sees the end.
        status, _, _, body = relay_http(CTRL, "POST", "/v3/webrtcsessions/kick/" + session_id(pages["B"]))
        check(status == 200 and body == b"{}", "kick gave %d %r" % (status, body))
        check(session_id(pages["B"]) not in {i["id"] for i in session_list()}, "B listed after kick")
        ended = wait_for(lambda: [s for _, s in pages["B"].states if s in ("closed", "failed", "disconnected")], 20)
        check(ended, "B's connection never ended after the kick: %s" % pages["B"].states)
        print("B after kick:", pages["B"].states)

        # C vanishes without DELETE: the relay prunes it once consent expires.
        chromes["C"].send_signal(signal.SIGKILL)
        chromes["C"].wait()
        killed = time.monotonic()
        gone = wait_for(lambda: session_id(pages["C"]) not in {i["id"] for i in session_list()}, 45, 0.5)
        check(gone, "C still listed 45 s after it vanished")
        after = time.monotonic() - killed
        print("C pruned %.1f s after it vanished" % after)
        check(after > 20, "C pruned too early (%.1f s)" % after)
    finally:
        for chrome in chromes.values():
            if chrome.poll() is None:
                chrome.kill()
                chrome.wait()
        if ff and ff.poll() is None:
            ff.kill()
            ff.wait()
        if server:
            server.shutdown()
        relay.stop()
        relay.save_log(os.path.join(workdir, "relay-%s.log" % scenario))


def main():
    relay_bin, workdir, scenario = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    if len(sys.argv) > 4 and sys.argv[4] == "--inside":
        return run_test(lambda: run_inside(relay_bin, workdir, scenario))
    if not (shutil.which("chromium") and shutil.which("ffmpeg")):
        print("skipped: needs chromium and ffmpeg")
        return 77
    if not netns_available():
        print("skipped: " + NO_NETNS)
        return 77
    os.makedirs(workdir, exist_ok=True)
    return run_in_netns([sys.executable, os.path.abspath(__file__), relay_bin, workdir, scenario, "--inside"],
                        veth=True)


if __name__ == "__main__":
    sys.exit(main())
