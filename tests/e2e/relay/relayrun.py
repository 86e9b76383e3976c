"""Helpers for the relay's end-to-end tests: start the real relay binary,
collect its output lines with their arrival times, talk to its loopback
endpoints and find free ports."""

import http.client as httpclient
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from netns import held_port_text  # noqa: E402

# The relay's line for a port it could not bind, and the protocol of each.
_PORT_TAKEN = re.compile(r"^FEHLER: (Ingest|WHEP|Control)-Port (\d+) belegt$")
_PORT_PROTO = {"Ingest": "udp", "WHEP": "tcp", "Control": "tcp"}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def run_test(test):
    """Runs test() and gives the script's exit status: 0 when it passed, 1
    with a FAIL line when a check failed."""
    try:
        test()
    except Failure as e:
        print("FAIL %s" % e)
        return 1
    print("all passed")
    return 0


_handed_out = set()
_ports_lock = threading.Lock()


def free_ports(n):
    """n ports that are free for both TCP and UDP right now and that no other
    caller in this process got before (scenarios run side by side)."""
    with _ports_lock:
        return _free_ports(n)


def _free_ports(n):
    ports = []
    held = []
    while len(ports) < n:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        if port in _handed_out:
            t.close()
            continue
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
        except OSError:
            t.close()
            u.close()
            continue
        held += [t, u]
        ports.append(port)
        _handed_out.add(port)
    for s in held:
        s.close()
    return ports


class Relay:
    """The relay as a child process with its stdout lines collected."""

    def __init__(self, binary, args):
        self.started = time.monotonic()
        self.argv = [binary] + [str(a) for a in args]
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # (seconds since start, text)
        self.errors = []  # standard error, kept for failure reports
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.err_reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic() - self.started, raw.decode("utf-8", "replace").rstrip("\n")))

    def _read_errors(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.errors.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def texts(self):
        with self.lock:
            return [t for _, t in self.lines]

    def wait_line(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for at, text in self.lines:
                    if predicate(text):
                        return at, text
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        return None

    def wait_ready(self, timeout):
        """Waits for the ready line; raises a Failure with the relay's own
        output otherwise."""
        if not self.wait_line(lambda t: t.startswith("relay bereit"), timeout):
            raise Failure("no ready line within %g s\n%s" % (timeout, self.output_report()))

    def output_report(self):
        """The relay's command line, exit code, standard output and error,
        and for a port it found taken the program that holds it."""
        with self.lock:
            out, err = list(self.lines), list(self.errors)
        code = self.proc.poll()
        report = ["  relay: %s (%s)" % (" ".join(self.argv), "running" if code is None else "exit code %d" % code)]
        report += ["  stdout %6.2f s: %s" % (at, text) for at, text in out] or ["  stdout: (nothing)"]
        report += ["  stderr: " + text for text in err]
        for _, text in out:
            m = _PORT_TAKEN.match(text)
            held = m and held_port_text(_PORT_PROTO[m.group(1)], int(m.group(2)))
            if held:
                report.append("  " + held)
        return "\n".join(report)

    def wait_exit(self, timeout):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self.reader.join(timeout=2)
        return code

    def save_log(self, path):
        """Writes the lines collected so far to path."""
        with open(path, "w") as f:
            f.write("\n".join(self.texts()) + "\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)
        self.err_reader.join(timeout=2)
        if not self.err_reader.is_alive():
            self.proc.stderr.close()


def report(failures):
    """Prints each failure, or "ok" when there is none; returns the exit code."""
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("ok")
    return 1 if failures else 0


def http(port, method, path, body=None, headers=None, timeout=5):
    """(status, reason, headers as list of pairs, body bytes)."""
    c = httpclient.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.reason, r.getheaders(), r.read()
    finally:
        c.close()


def stream_state(ctrl_port):
    import json
    status, _, _, body = http(ctrl_port, "GET", "/v3/paths/get/live")
    check(status == 200, "stream state status %d" % status)
    return json.loads(body)
