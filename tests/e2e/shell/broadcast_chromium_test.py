#!/usr/bin/python3
"""A broadcast watched end to end: the staged shell under a private Xvfb,
started from the staged tree; the stream panel's button pressed with the
keyboard; the shell starts the real relay, its viewer server and the capture
stand-in (test source); headless Chromium loads the bundled player page from
http://10.214.0.1:8787/ and watches for 20 s (frames decoded rising, audio
arriving). With the default codec setting Chromium takes AV1 where the
capture program can encode it, and the viewer poll has asked the capture
program for AV1 by the time the picture arrives. Chromium is driven over its
DevTools pipe. Then the page's button stops the broadcast and every child is
gone; started again, a kill -9 of the shell leaves none of its children or
their encoders.

Runs in a network namespace of its own with a veth pair (the ports are fixed;
Chromium gathers no candidates on loopback alone).
Usage: broadcast_chromium_test.py STAGE_DIR WORKDIR
Exit 77 (skipped) without chromium, xdotool or a network namespace."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from netns import NO_NETNS, netns_available, run_in_netns  # noqa: E402
from relayrun import Failure, check, run_test  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

SHELL_ADDRESS = "10.214.0.1"
WATCH_SECONDS = 20


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def wait_for(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def http_get(host, path, timeout=3):
    url = "http://%s:8787%s" % ("[%s]" % host if ":" in host else host, path)
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except Exception as e:  # noqa: BLE001
        return 0, str(e)


def tcp_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class DevTools:
    """Chromium's DevTools protocol over --remote-debugging-pipe (fd 3 in,
    fd 4 out, messages ended by NUL)."""

    def __init__(self, url, profile, log):
        shutil.rmtree(profile, ignore_errors=True)
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()

        def fds():
            # Copies first: the pipes' own numbers may be 3 or 4.
            r, w = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
             "--autoplay-policy=no-user-gesture-required", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, url],
            env=dict(os.environ, TMPDIR=os.path.dirname(profile)), preexec_fn=fds, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise Failure("%s: %s" % (method, reply["error"]))
                    return reply.get("result", {})
            chunk = os.read(self.from_chrome, 65536)
            if not chunk:
                raise Failure("Chromium closed its DevTools pipe (exit %r)" % self.proc.poll())
            self.buffer += chunk
        raise Failure("%s: no answer" % method)

    def attach_page(self):
        def page():
            targets = self.call("Target.getTargets")["targetInfos"]
            return next((t for t in targets if t["type"] == "page"), None)

        check(wait_for(lambda: page() is not None, 10), "no page in Chromium")
        self.session = self.call("Target.attachToTarget", {"targetId": page()["targetId"], "flatten": True})[
            "sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        return result.get("result", {}).get("value")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.to_chrome)
        os.close(self.from_chrome)


PLAYER_STATE = """(async () => {
  const p = window.vxPlayer;
  if (!p || !p.pc) return {state: 'none', notice: document.getElementById('noticeTitle').textContent};
  const r = await p.pc.getStats();
  let v = {}, a = {};
  r.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') v = s;
    if (s.type === 'inbound-rtp' && s.kind === 'audio') a = s;
  });
  const codec = v.codecId && r.get(v.codecId) ? r.get(v.codecId).mimeType : '';
  return {state: p.pc.connectionState, live: p.live, frames: v.framesDecoded || 0, codec: codec,
          audioPackets: a.packetsReceived || 0, audioEnergy: a.totalAudioEnergy || 0,
          reports: p.reports, muted: document.getElementById('video').muted,
          playing: !document.getElementById('video').paused,
          notice: document.getElementById('notice').hidden ? '' : document.getElementById('noticeTitle').textContent};
})()"""


def press_stream_button(display, keys=("Tab", "Return")):
    """Tab into the page (its first control is the stream button: the stream
    panel is the page's first) and press it; the button keeps the focus for
    the next press."""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Varnix$"], env=env,
                         capture_output=True, text=True, timeout=20)
    window = out.stdout.split()[0] if out.stdout.split() else ""
    check(window, "no shell window on the display")
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env, timeout=10)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=10)
    subprocess.run(["xdotool", "key", "--window", window] + list(keys), env=env, timeout=10)


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = read("/proc/%s/stat" % entry)
            close = stat.rfind(")")
            if close > 0 and stat[close + 4:].split(" ", 1)[0] == str(pid):
                out.append((int(entry), stat[stat.find("(") + 1:close]))
    return out


def descendants(pid):
    """Every process below pid, with its name."""
    out, todo = [], [pid]
    while todo:
        kids = children_of(todo.pop())
        out += kids
        todo += [k for k, _ in kids]
    return out


def watch(stage, work):
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    run = os.path.join(root, "run")
    os.makedirs(run, 0o700)
    config = os.path.join(root, "config", "varnix")
    os.makedirs(config)
    with open(os.path.join(config, "app-settings.json"), "w") as f:
        # The default codec setting ("auto"): Chromium takes AV1 when the
        # capture program can encode it, and the viewer poll asks for it.
        json.dump({"streamQuality": "720p", "streamFps": 30, "streamUploadKbit": 2500}, f)
    xvfb, display = start_xvfb()
    check(xvfb is not None, "Xvfb gave no display")
    wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "data"), VARNIX_CAPTURE_SOURCE="test", GDK_BACKEND="x11")
    env.pop("WAYLAND_DISPLAY", None)
    log = os.path.join(run, "varnix", "varnix-stream.log")
    shell = subprocess.Popen([os.path.join(stage, "bin", "varnix-shell")], cwd="/", env=env,
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "shell.err"), "w"),
                             start_new_session=True)
    chrome = None
    try:
        check(wait_for(lambda: "fensterzustand geladen" in read(log) or shell.poll() is not None, 30)
              and shell.poll() is None, "the staged shell did not come up: %r" % read(log))
        # The page has loaded its panel once the shell answered its first status request.
        time.sleep(2)
        press_stream_button(display)
        check(wait_for(lambda: "start: nativ " in read(log), 30), "no broadcast start: %s" % read(log)[-2000:])
        status, body = http_get(SHELL_ADDRESS, "/instanz")
        check(status == 200 and json.loads(body).get("varnix") is True, "IPv4 /instanz: %s %s" % (status, body))
        status, body = http_get("::1", "/cfg")
        check(status == 200 and "iceServers" in body, "IPv6 /cfg: %s %s" % (status, body))
        check(tcp_open(9997) and tcp_open(8889), "the relay's ports are not open")
        kids = children_of(shell.pid)
        names = sorted(name for _, name in kids if name.startswith("varnix-"))
        check(names == ["varnix-capture-", "varnix-media-re"], "children of the shell: %r" % kids)
        print("ok   broadcast started from the page: relay, viewer server (IPv4 and IPv6), capture")
        # The capture program says what it can encode; with AV1 the relay is
        # told "auto" and hands Chromium AV1.
        check(wait_for(lambda: "codec-push -> " in read(log), 15), "no codec push: %s" % read(log)[-2000:])
        wait_for(lambda: "codec-push -> auto" in read(log), 10)
        av1 = "codec-push -> auto" in read(log)

        chrome = DevTools("http://%s:8787/" % SHELL_ADDRESS, os.path.join(work, "profile"),
                          os.path.join(work, "chromium.log"))
        chrome.attach_page()
        state = {}

        def live():
            state.update(chrome.evaluate(PLAYER_STATE) or {})
            return state.get("state") == "connected" and state.get("frames", 0) > 0

        check(wait_for(live, 30, 0.5), "the player did not go live: %r" % state)
        if av1:
            check(state.get("codec") == "video/AV1", "Chromium did not take AV1: %r" % state)
            check("codec-bedarf -> h264+av1" in read(log), "the capture program was not asked for AV1: %s" %
                  read(log)[-2000:])
        samples = []
        for _ in range(WATCH_SECONDS // 5):
            time.sleep(5)
            s = chrome.evaluate(PLAYER_STATE)
            samples.append(s)
            print("     %s" % {k: s.get(k) for k in ("state", "codec", "frames", "audioPackets", "reports", "muted")})
        frames = [s["frames"] for s in samples]
        check(all(b > a for a, b in zip([state["frames"]] + frames, frames)), "frames stalled: %r" % frames)
        check(frames[-1] - state["frames"] > WATCH_SECONDS * 10, "too few frames: %r" % frames)
        check(samples[-1]["audioPackets"] > samples[0]["audioPackets"] > 0, "no audio: %r" % samples)
        check(samples[-1]["audioEnergy"] > 0, "silent audio: %r" % samples[-1])
        check(samples[-1]["playing"], "the video element is not playing")
        check(samples[-1]["reports"] >= 2, "no loss reports sent: %r" % samples[-1])
        print("ok   Chromium watched %d s through 8787: %s, %d frames, %d audio packets" %
              (WATCH_SECONDS, state.get("codec"), frames[-1], samples[-1]["audioPackets"]))

        press_stream_button(display, ("Return",))
        check(wait_for(lambda: "stop: Stream beendet" in read(log), 15), "no stop: %s" % read(log)[-2000:])
        check(wait_for(lambda: not any(n.startswith("varnix-") for _, n in children_of(shell.pid)), 10),
              "children left: %r" % children_of(shell.pid))
        check(wait_for(lambda: chrome.evaluate(PLAYER_STATE).get("notice", "").startswith("Der Stream ist"), 20),
              "the player does not say that the stream is not live: %r" % chrome.evaluate(PLAYER_STATE))
        print("ok   stopped from the page: children ended, the player shows that the stream is not live")

        # Started again, then the shell is killed outright: its children and
        # their encoders end with it.
        press_stream_button(display, ("Return",))
        check(wait_for(lambda: read(log).count("start: nativ ") >= 2, 30), "no second start: %s" % read(log)[-2000:])
        # The web view's own helper processes count among the descendants, so
        # wait for the encoder itself.
        check(wait_for(lambda: any(n == "ffmpeg" for _, n in descendants(shell.pid)), 20),
              "no encoder below the capture program: %r" % descendants(shell.pid))
        before = descendants(shell.pid)
        os.kill(shell.pid, signal.SIGKILL)
        shell.wait()
        check(wait_for(lambda: not [p for p, _ in before if os.path.exists("/proc/%d" % p)], 10),
              "left after kill -9 of the shell: %r" % [(p, n) for p, n in before if os.path.exists("/proc/%d" % p)])
        print("ok   kill -9 of the shell: none of its %d children and encoders is left" % len(before))
    finally:
        if chrome:
            chrome.close()
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGTERM)
            try:
                shell.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(shell.pid, signal.SIGKILL)
                shell.wait()
        wm.kill()
        wm.wait()
        xvfb.kill()
        xvfb.wait()


def main():
    stage, work = sys.argv[1], sys.argv[2]
    if os.environ.get("VARNIX_IN_NETNS") != "1":
        if not (shutil.which("chromium") and shutil.which("xdotool") and shutil.which("openbox")):
            print("skipped: chromium, xdotool or openbox missing")
            return 77
        if not netns_available():
            print("skipped: " + NO_NETNS)
            return 77
        os.environ["VARNIX_IN_NETNS"] = "1"
        return run_in_netns([sys.executable, os.path.abspath(__file__), stage, work], veth=True)
    os.makedirs(work, exist_ok=True)
    return run_test(lambda: watch(stage, work))


if __name__ == "__main__":
    sys.exit(main())
