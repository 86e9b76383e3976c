#!/usr/bin/python3
"""The capture stand-in against the real relay.

Started with the shell's command line and VARNIX_CAPTURE_SOURCE=test, with its
control files in a private folder of the test: its stream plays in the relay
(the relay's counters show H.264 and Opus units, the control API the stream
ready, and AV1 once the codec file asks for it); a new bitrate reaches the
running stand-in without a restart; a codec change restarts its encoder; bad
control file contents are refused and change nothing; and SIGKILL, SIGTERM
and SIGINT leave no ffmpeg of its own behind. Bad command lines end it with
exit code 2.

Usage: capture_relay_test.py RELAY_BINARY CAPTURE_PROGRAM"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "relay"))
from relayrun import Failure, Relay, check, free_ports, run_test, stream_state  # noqa: E402


class Capture:
    """The stand-in as a child with its output lines collected."""

    def __init__(self, program, args, runtime, env=None):
        env = env or dict(os.environ, XDG_RUNTIME_DIR=runtime, VARNIX_CAPTURE_SOURCE="test")
        self.proc = subprocess.Popen([program] + [str(a) for a in args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def texts(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, line, timeout, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            texts = self.texts()
            if line in texts[after:]:
                return texts.index(line, after)
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        raise Failure("no line %r within %g s; output %r" % (line, timeout, self.texts()))

    def encoder_pids(self):
        return [int(t.split()[1][4:]) for t in self.texts() if t.startswith("encoder pid=")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)


def ffmpeg_children(pid):
    """Process ids of the running ffmpeg processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if name == "ffmpeg" and int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return out


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def write_control(folder, name, text):
    # As the shell writes them: the whole value under a temporary name, then
    # renamed over the file.
    tmp = os.path.join(folder, name + ".neu")
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, os.path.join(folder, name))


def prepared_runtime(root, values):
    runtime = tempfile.mkdtemp(dir=root)
    folder = os.path.join(runtime, "varnix")
    os.mkdir(folder, 0o700)
    for name, text in values.items():
        write_control(folder, name, text)
    return runtime, folder


START_FILES = {"varnix-bitrate.txt": "3000", "varnix-codec.txt": "h264", "varnix-source.txt": "monitor 0",
               "varnix-hdr.txt": "0 0.3937"}


def command_line(ingest):
    # The shell's arguments for a 30 fps stream at 3 Mbit/s, scaled to 360
    # lines, with the ingest port of this test's relay.
    return ["--encoder", "auto", "--fps", "30", "--bitrate", "3", "--mtx-host", "127.0.0.1", "--mtx-port", ingest,
            "--audio", "--scale", "360", "--codec", "auto", "--monitor", "0"]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(what)


def plays_in_relay(relay_bin, program, root):
    ingest, whep, ctrl, ice = free_ports(4)
    relay = Relay(relay_bin, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
    runtime, folder = prepared_runtime(root, START_FILES)
    cap = None
    try:
        relay.wait_ready(5)
        cap = Capture(program, command_line(ingest), runtime)
        cap.wait_line("hdr=0 0.3937", 10)
        first = cap.texts()[:5]
        check(first[0] in ("codec=h264,av1", "codec=h264"), "capability line %r" % first)
        check(first[1:] == ["bitrate=3000", "video=h264", "source=monitor 0", "hdr=0 0.3937"],
              "start values %r" % first)
        av1 = first[0] == "codec=h264,av1"
        wait_for(lambda: stream_state(ctrl)["ready"], 10, "stream never ready in the relay")
        check(stream_state(ctrl)["tracks"] == ["H264", "Opus"], "tracks before AV1 %r" % stream_state(ctrl))
        print("ok   stream ready in the relay: %r" % stream_state(ctrl))

        # Bitrate: applied by the running program, whose output goes on.
        pid = cap.proc.pid
        write_control(folder, "varnix-bitrate.txt", "2000")
        at = cap.wait_line("bitrate=2000", 3)
        cap.wait_line("encoder pid=%d video=h264 bitrate=2000 source=monitor 0" % cap.encoder_pids()[-1], 3, at)
        check(cap.proc.poll() is None and cap.proc.pid == pid, "the stand-in restarted")
        wait_for(lambda: len(ffmpeg_children(pid)) == 1 and ffmpeg_children(pid)[0] == cap.encoder_pids()[-1], 5,
                 "ffmpeg children after the handover: %r, started %r" % (ffmpeg_children(pid), cap.encoder_pids()))
        check(stream_state(ctrl)["ready"], "the stream stopped over the bitrate change")
        print("ok   bitrate 2000 applied live by pid %d, encoders %r" % (pid, cap.encoder_pids()))

        # A second change while the first one's encoder still starts: the
        # last value wins and one encoder is left.
        n = len(cap.texts())
        write_control(folder, "varnix-bitrate.txt", "1500")
        cap.wait_line("bitrate=1500", 3, n)
        write_control(folder, "varnix-bitrate.txt", "2000")
        at = cap.wait_line("bitrate=2000", 3, n)
        wait_for(lambda: len(cap.encoder_pids()) == 4, 3, "encoders %r" % cap.texts()[n:])
        last = cap.encoder_pids()[-1]
        cap.wait_line("encoder pid=%d video=h264 bitrate=2000 source=monitor 0" % last, 3, at)
        wait_for(lambda: ffmpeg_children(pid) == [last], 5,
                 "ffmpeg children after two changes: %r, last %d" % (ffmpeg_children(pid), last))
        check(stream_state(ctrl)["ready"], "the stream stopped over two bitrate changes")
        print("ok   bitrate 1500 then 2000 at once: encoder %d left" % last)

        # Bad contents: refused once, nothing restarted, the value kept.
        before = cap.encoder_pids()
        for name, text in (("varnix-bitrate.txt", "12k"), ("varnix-bitrate.txt", "0"),
                           ("varnix-codec.txt", "vp9"), ("varnix-source.txt", "hwnd -5"),
                           ("varnix-source.txt", "monitor 1; rm -rf /"), ("varnix-hdr.txt", "7 10.0"),
                           ("varnix-bitrate.txt", "9" * 100)):
            n = len(cap.texts())
            write_control(folder, name, text)
            shown = text if len(text) <= 64 else "(65 Bytes und mehr)"
            cap.wait_line("FEHLER: %s ungueltig: %r" % (name, shown), 3, n)
        time.sleep(0.5)
        check(cap.encoder_pids() == before, "a refused value started an encoder: %r" % cap.texts()[-8:])
        # The last good bitrate is back in the file: no change, no line.
        n = len(cap.texts())
        write_control(folder, "varnix-bitrate.txt", "2000")
        time.sleep(0.6)
        check(cap.texts()[n:] == [], "an unchanged value gave %r" % cap.texts()[n:])
        print("ok   bad control file contents refused, nothing restarted")

        # Codec: a restart of the encoder inside the same program.
        started = cap.encoder_pids()
        old = started[-1]
        write_control(folder, "varnix-codec.txt", "h264+av1")
        at = cap.wait_line("video=h264+av1", 3)
        wait_for(lambda: len(cap.encoder_pids()) > len(started), 5, "no encoder line after the codec change")
        new = cap.encoder_pids()[-1]
        check(new != old and cap.proc.pid == pid, "no new encoder: %r" % cap.texts()[at:])
        check(not alive(old), "the old encoder %d still runs" % old)
        if av1:
            wait_for(lambda: stream_state(ctrl)["tracks"] == ["AV1", "H264", "Opus"], 15,
                     "no AV1 in the relay: %r" % stream_state(ctrl))
        print("ok   codec h264+av1: encoder %d replaced by %d, tracks %r" % (old, new, stream_state(ctrl)["tracks"]))

        # The relay's counters: units of every stream arrived.
        found = relay.wait_line(lambda t: t.startswith("relay-diag:"), 14 - (time.monotonic() - relay.started))
        check(found, "no diagnostics line")
        counts = dict(kv.split("=") for kv in found[1].split()[1:])
        check(int(counts["vAU"]) > 100 and int(counts["ton"]) > 200, "relay counters %r" % found[1])
        check(not av1 or int(counts["av1TU"]) > 0, "no AV1 units: %r" % found[1])
        print("ok   relay counters: %s" % found[1])

        # SIGKILL: the encoder goes with it.
        running = ffmpeg_children(pid)
        check(running == [new], "ffmpeg children %r" % running)
        os.kill(pid, signal.SIGKILL)
        cap.proc.wait()
        wait_for(lambda: not alive(new), 3, "ffmpeg %d outlived the killed stand-in" % new)
        print("ok   SIGKILL of %d took ffmpeg %d with it" % (pid, new))
    except Failure as e:
        raise Failure("%s\n%s\n  capture: %r" % (e, relay.output_report(), cap.texts() if cap else None))
    finally:
        if cap:
            cap.stop()
        relay.stop()


def ends_on_signal(program, root):
    for sig, code in ((signal.SIGTERM, 0), (signal.SIGINT, 0), (signal.SIGHUP, 0)):
        (port,) = free_ports(1)
        runtime, _ = prepared_runtime(root, START_FILES)
        cap = Capture(program, command_line(port), runtime)
        try:
            cap.wait_line("hdr=0 0.3937", 10)
            wait_for(lambda: cap.encoder_pids(), 5, "no encoder started")
            enc = cap.encoder_pids()[-1]
            wait_for(lambda: ffmpeg_children(cap.proc.pid) == [enc], 5, "encoder not running")
            t0 = time.monotonic()
            os.kill(cap.proc.pid, sig)
            got = cap.proc.wait(timeout=5)
            check(got == code, "%s: exit code %r" % (sig.name, got))
            check(not alive(enc), "%s: ffmpeg %d still runs" % (sig.name, enc))
            print("ok   %s: exit %d after %.0f ms, ffmpeg %d gone" % (sig.name, got, (time.monotonic() - t0) * 1000, enc))
        finally:
            cap.stop()


def refuses_bad_command_lines(program, root):
    good = command_line(9)
    cases = [
        (["--fps"], "FEHLER: --fps ohne Wert"),
        (good + ["--bogus"], "FEHLER: unbekannte Option: '--bogus'"),
        (good + ["--codec", "vp9"], "FEHLER: unbekannter Codec: 'vp9'"),
        (good + ["--encoder", "x264"], "FEHLER: unbekannter Encoder: 'x264'"),
        (good + ["--fps", "0"], "FEHLER: --fps ausserhalb 1..240: 0"),
        (good + ["--fps", "60;reboot"], "FEHLER: --fps: keine Zahl: '60;reboot'"),
        (good + ["--mtx-host", "localhost"], "FEHLER: --mtx-host ist keine IP-Adresse: 'localhost'"),
        (good[:-2] + ["--window", "--hwnd", "0"], "FEHLER: --hwnd ist kein X11-Fenster: 0"),
        (good + ["--window"], "FEHLER: --window und --hwnd gehen nur zusammen"),
        (["--fps", "30"], "FEHLER: --mtx-host und --mtx-port fehlen"),
    ]
    runtime, _ = prepared_runtime(root, {})
    for args, line in cases:
        r = subprocess.run([program] + [str(a) for a in args], capture_output=True, timeout=10,
                           env=dict(os.environ, XDG_RUNTIME_DIR=runtime, VARNIX_CAPTURE_SOURCE="test"))
        check(r.returncode == 2 and r.stdout.decode().splitlines() == [line],
              "%r: exit %d, output %r" % (args, r.returncode, r.stdout))
    print("ok   %d bad command lines end with exit code 2 and their line" % len(cases))


def main():
    relay_bin, program = sys.argv[1], sys.argv[2]
    if not shutil.which("ffmpeg"):
        print("FAIL ffmpeg is needed")
        return 1
    root = tempfile.mkdtemp(prefix="varnix-capture-")
    try:
        return run_test(lambda: (refuses_bad_command_lines(program, root), ends_on_signal(program, root),
                                 plays_in_relay(relay_bin, program, root)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
