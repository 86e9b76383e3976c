#!/usr/bin/env python3
"""The staged tree as a user starts it: the pages of ui/ at its top, the
programs in bin/ and executable; the shell started from / without --appdir
finds its pages and comes up on a private Xvfb (where the staged capture
stand-in lists its window); the staged relay starts.

Usage: stage_test.py STAGE_DIR UI_DIR"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relayrun import Failure, Relay, check, free_ports, run_test  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xvfb import start_xvfb as xvfb_server  # noqa: E402

PROGRAMS = ("varnix-shell", "varnix-media-relay", "varnix-capture-native")
# Logged once the page folder was found and the window geometry was read.
SHELL_STARTED = "fensterzustand geladen: "


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def check_layout(stage, ui):
    for folder, _, files in os.walk(ui):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), ui)
            check(read(os.path.join(stage, rel)) == read(os.path.join(ui, rel)),
                  "stage/%s differs from ui/%s" % (rel, rel))
    for name in PROGRAMS:
        path = os.path.join(stage, "bin", name)
        check(os.path.isfile(path) and os.access(path, os.X_OK), "stage/bin/%s missing or not executable" % name)
    print("ok   pages at the top, %s in bin/" % ", ".join(PROGRAMS))


def start_xvfb():
    xvfb, name = xvfb_server()
    if xvfb is None:
        raise Failure("Xvfb gave no display")
    return xvfb, name


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def check_shell(stage, root, display):
    run = os.path.join(root, "run")
    os.mkdir(run, 0o700)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "data"))
    env.pop("WAYLAND_DISPLAY", None)
    log = os.path.join(run, "varnix", "varnix-stream.log")
    # Without its pages the shell shows a modal error box and never gets to the log line.
    shell = subprocess.Popen([os.path.join(stage, "bin", "varnix-shell")], cwd="/", env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        started = wait_for(lambda: SHELL_STARTED.encode() in read(log) or shell.poll() is not None, 30)
        check(started and shell.poll() is None,
              "the staged shell did not come up (exit code %r)\n  log: %r" % (shell.poll(), read(log)))
        # The main window is on the screen: the staged capture stand-in lists it.
        listing = []

        def shell_window_listed():
            out = subprocess.run([os.path.join(stage, "bin", "varnix-capture-native"), "--list"], env=env,
                                 capture_output=True, text=True, timeout=20)
            listing[:] = [out.returncode, out.stdout]
            return out.returncode == 0 and any(l.split("\t", 1)[1:] == ["Varnix"] for l in out.stdout.splitlines())

        check(wait_for(shell_window_listed, 15), "no window \"Varnix\" in the stand-in's list: %r" % listing)
        check(shell.poll() is None, "the staged shell ended with %r" % shell.poll())
        print("ok   shell from / without --appdir: started, its window listed by the staged stand-in")
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGTERM)
            try:
                shell.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(shell.pid, signal.SIGKILL)  # its web processes, should any be left
        except ProcessLookupError:
            pass
        shell.wait()
        err = shell.stderr.read().decode("utf-8", "replace")
        shell.stderr.close()
        if "index.html nicht gefunden" in err:
            print(err)


def check_relay(stage):
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(os.path.join(stage, "bin", "varnix-media-relay"),
                  ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
    try:
        relay.wait_ready(5)
        expected = "relay bereit: ingest=%d whep=%d ctrl=%d ice=%d" % (ingest, whep, ctrl, ice)
        check(relay.texts()[:1] == [expected], "relay output %r" % relay.texts())
        print("ok   staged relay: %s" % expected)
    finally:
        relay.stop()


def main():
    stage, ui = sys.argv[1], sys.argv[2]

    def test():
        check_layout(stage, ui)
        root = tempfile.mkdtemp(prefix="vx-stage-")
        xvfb = None
        try:
            xvfb, display = start_xvfb()
            check_shell(stage, root, display)
        finally:
            if xvfb:
                xvfb.kill()
                xvfb.wait()
            shutil.rmtree(root, ignore_errors=True)
        check_relay(stage)

    return run_test(test)


if __name__ == "__main__":
    sys.exit(main())
