#!/usr/bin/python3
"""The capture stand-in on a private Xvfb: "--list" prints the viewable,
titled top-level windows as "id<TAB>title" (with a window manager from its
client list, without one from the root's children), and the screen capture
sends the monitor (scaled by "--scale") or one window (by the id that
"--list" printed) at their sizes.

Usage: capture_x11_test.py CAPTURE_PROGRAM"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from capture_format_test import Sink  # noqa: E402
from capture_relay_test import Capture, prepared_runtime, wait_for, write_control  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "relay"))
from relayrun import Failure, check, run_test  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "common"))
from xvfb import start_xvfb  # noqa: E402

SCREEN = (640, 480)
# (title, mapped, size): the windows the client makes, in this order.
WINDOWS = [("Spiel – Über", True, (320, 200)), ("Notizen\tmit Tab", True, (200, 150)),
           ("Versteckt", False, (100, 100)), ("", True, (100, 100))]


def window_client():
    """Runs in a child: makes WINDOWS, prints their ids, waits for stdin to close."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + \
        [ctypes.c_ulong] * 2
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = x.XOpenDisplay(None)
    root = x.XDefaultRootWindow(dpy)
    utf8 = x.XInternAtom(dpy, b"UTF8_STRING", 0)
    ids = []
    for n, (title, mapped, (w, h)) in enumerate(WINDOWS):
        win = x.XCreateSimpleWindow(dpy, root, 20 + 30 * n, 20 + 30 * n, w, h, 0, 0, 0x3060C0)
        if title:
            raw = title.encode()
            x.XChangeProperty(dpy, win, x.XInternAtom(dpy, b"_NET_WM_NAME", 0), utf8, 8, 0, raw, len(raw))
        if mapped:
            x.XMapWindow(dpy, win)
        ids.append(win)
    x.XSync(dpy, 0)
    print(json.dumps(ids), flush=True)
    sys.stdin.read()


class Display:
    def __init__(self, with_wm):
        self.xvfb, self.name = start_xvfb("%dx%dx24" % SCREEN)
        check(self.xvfb is not None, "Xvfb gave no display")
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.wm = None
        if with_wm:
            self.wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # openbox is up once the root window names it as the manager.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                     capture_output=True, text=True).stdout
                if "window id" in out:
                    break
                time.sleep(0.1)
            else:
                raise Failure("openbox did not start")
        self.client = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--window-client"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ids = json.loads(self.client.stdout.readline())
        time.sleep(0.5 if with_wm else 0.1)  # the manager maps its frames

    def stop(self):
        for p in (self.client, self.wm, self.xvfb):
            if p and p.poll() is None:
                p.kill()
                p.wait()


def lists_windows(program, root):
    for with_wm in (True, False):
        disp = Display(with_wm)
        try:
            r = subprocess.run([program, "--list"], env=disp.env, capture_output=True, timeout=15)
            got = r.stdout.decode("utf-8").splitlines()
            expected = ["%d\tSpiel – Über" % disp.ids[0], "%d\tNotizen mit Tab" % disp.ids[1]]
            check(r.returncode == 0 and got == expected,
                  "%s: exit %d, lines %r, expected %r" % ("openbox" if with_wm else "no manager", r.returncode, got,
                                                          expected))
            print("ok   --list %s: %r" % ("with openbox" if with_wm else "without a window manager", got))
            if with_wm:
                captures_screen(program, root, disp)
                switches_source(program, root, disp)
        finally:
            disp.stop()
    r = subprocess.run([program, "--list"], env=dict(os.environ, DISPLAY=":999999"), capture_output=True, timeout=15)
    check(r.returncode == 1 and r.stdout.decode().startswith("FEHLER: kein X-Display"),
          "no display: exit %d %r" % (r.returncode, r.stdout))
    print("ok   --list without a display: exit 1, %r" % r.stdout.decode().strip())


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=id,codec_name,width,height,profile",
                          "-of", "json", path], capture_output=True, text=True, timeout=30).stdout
    return {s["id"]: s for s in json.loads(out)["streams"]}


def switches_source(program, root, disp):
    """A source file naming a window moves the running capture from the
    monitor to that window."""
    runtime, folder = prepared_runtime(root, {"varnix-source.txt": "monitor 0"})
    sink = Sink()
    env = dict(disp.env, XDG_RUNTIME_DIR=runtime)
    env.pop("VARNIX_CAPTURE_SOURCE", None)
    env.pop("PULSE_SERVER", None)
    cap = Capture(program, ["--fps", "30", "--bitrate", "2", "--mtx-host", "127.0.0.1", "--mtx-port", sink.port,
                            "--codec", "h264", "--monitor", "0"], runtime, env)
    try:
        cap.wait_line("source=monitor 0", 10)
        time.sleep(1)
        write_control(folder, "varnix-source.txt", "hwnd %d" % disp.ids[0])
        at = cap.wait_line("source=hwnd %d" % disp.ids[0], 3)
        wait_for(lambda: len(cap.encoder_pids()) == 2, 5, "no second encoder: %r" % cap.texts())
        check(cap.texts()[-1] == "encoder pid=%d video=h264 bitrate=2000 source=hwnd %d"
              % (cap.encoder_pids()[-1], disp.ids[0]), "no encoder for the window: %r" % cap.texts()[at:])
        before = len(sink.data)
        time.sleep(2.5)
        check(cap.proc.poll() is None, "the stand-in ended: %r" % cap.texts())
    finally:
        cap.stop()
        sink.stop()
    path = os.path.join(runtime, "switched.ts")
    with open(path, "wb") as f:
        f.write(sink.data[before:])
    v = probe(path).get("0x100")
    check(v and (v["width"], v["height"]) == WINDOWS[0][2], "after the switch: %r" % v)
    print("ok   source file monitor 0 -> hwnd %d: encoder restarted, %dx%d" % (disp.ids[0], v["width"], v["height"]))


def captured_streams(program, disp, root, args):
    runtime = tempfile.mkdtemp(dir=root)  # no control files, no sound server
    sink = Sink()
    env = dict(disp.env, XDG_RUNTIME_DIR=runtime)
    env.pop("VARNIX_CAPTURE_SOURCE", None)
    env.pop("PULSE_SERVER", None)
    cap = subprocess.Popen([program, "--encoder", "auto", "--fps", "30", "--bitrate", "2", "--mtx-host", "127.0.0.1",
                            "--mtx-port", str(sink.port), "--audio"] + args, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    try:
        time.sleep(3)
        if cap.poll() is not None:
            raise Failure("%r ended: %r" % (args, cap.stdout.read()))
    finally:
        cap.terminate()
        out = cap.communicate(timeout=10)[0].decode()
        sink.stop()
    check(cap.returncode == 0, "%r: exit %r, output %r" % (args, cap.returncode, out))
    path = os.path.join(runtime, "screen.ts")
    with open(path, "wb") as f:
        f.write(sink.data)
    return probe(path)


def captures_screen(program, root, disp):
    cases = [
        (["--scale", "240", "--codec", "h264", "--monitor", "0"], (320, 240)),
        (["--codec", "h264", "--monitor", "0"], SCREEN),
        (["--codec", "h264", "--window", "--hwnd", str(disp.ids[0])], WINDOWS[0][2]),
        (["--scale", "720", "--codec", "h264", "--window", "--hwnd", str(disp.ids[0])], WINDOWS[0][2]),
        (["--scale", "100", "--codec", "h264", "--window", "--hwnd", str(disp.ids[0])], (160, 100)),
    ]
    for args, size in cases:
        streams = captured_streams(program, disp, root, args)
        v, a = streams.get("0x100"), streams.get("0x101")
        check(v and v["codec_name"] == "h264" and (v["width"], v["height"]) == size
              and v["profile"] == "Constrained Baseline", "%r: video %r" % (args, v))
        check(a and a["codec_name"] == "opus", "%r: audio %r" % (args, a))
        print("ok   %s: %dx%d %s, %s" % (" ".join(args), v["width"], v["height"], v["profile"], a["codec_name"]))


def main():
    if sys.argv[1:] == ["--window-client"]:
        window_client()
        return 0
    program = sys.argv[1]
    for tool in ("Xvfb", "openbox", "xprop", "ffprobe"):
        if not shutil.which(tool):
            print("FAIL %s is needed" % tool)
            return 1
    root = tempfile.mkdtemp(prefix="varnix-capture-x11-")
    try:
        return run_test(lambda: lists_windows(program, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
