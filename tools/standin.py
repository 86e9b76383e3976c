"""What the stand-in servers of tools/ share: their command line

  <script> start --state FILE [options]   start the server in the background;
                                          returns once it listens and FILE
                                          holds its ports
  <script> stop --state FILE              stop the server that FILE names
  <script> serve --state FILE [options]   run in the foreground (what "start"
                                          runs)

and the state file: one "key=value" per line, "pid" among them, written whole
(temporary file, then rename) once every port listens.

Also the HTTP side that the recording stand-ins share: a server per port,
named by its role, a handler base that holds connections, body sizes and
answers in bounds, and the recorded calls and rules of the control port.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

START_WAIT = 20  # seconds for a started server to write its state
STOP_WAIT = 5  # seconds for a stopped server to remove its state
SOCKET_TIMEOUT = 30  # seconds a connection may stay silent
MAX_CONNECTIONS = 64  # requests in service at once; more are closed unanswered
MAX_RECORDS = 20000  # recorded calls kept; later ones are not recorded


def write_state(path, values):
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".standin-")
    with os.fdopen(fd, "w") as f:
        for k, v in values.items():
            f.write("%s=%s\n" % (k, v))
    os.replace(tmp, path)


def read_state(path):
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                values[k] = v
    return values


class Server(ThreadingHTTPServer):
    """One port of a stand-in on 127.0.0.1. role tells the handler what the
    port serves ("control" for the control port)."""

    daemon_threads = True
    request_queue_size = 64

    def __init__(self, handler, role, address=("127.0.0.1", 0)):
        super().__init__(address, handler)
        self.role = role

    @property
    def port(self):
        return self.server_address[1]

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(SOCKET_TIMEOUT)
        return sock, addr


_connection_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)


class Handler(BaseHTTPRequestHandler):
    """Reads the body (at most max_body bytes, else 413) and hands it to
    control(body) on the control port, to service(body) on every other."""

    sys_version = ""
    protocol_version = "HTTP/1.1"
    max_body = 1024 * 1024

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s %s\n" % (self.server.role, self.address_string(), fmt % args))

    def handle_one_request(self):
        if not _connection_slots.acquire(blocking=False):
            self.close_connection = True
            return
        try:
            super().handle_one_request()
        finally:
            _connection_slots.release()

    def send(self, status, body=b"", content_type=None, headers=None):
        """headers: a dict, or (name, value) pairs where a name repeats."""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        headers = headers or {}
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if status not in (204, 304):  # answers that never carry a body
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value, headers=None):
        self.send(status, json.dumps(value).encode(), "application/json; charset=utf-8", headers)

    def read_body(self):
        """The request's body; None, once answered 413, when it is longer than
        max_body or its length is unreadable."""
        try:
            length = int(self.headers.get("Content-Length", "0") or "0")
        except ValueError:
            length = -1
        if length < 0 or length > self.max_body:
            self.refuse_body()
            return None
        return self.rfile.read(length)

    def refuse_body(self):
        self.close_connection = True  # the unread body would follow as the next request
        self.send(413, b"too large")

    def do_any(self):
        body = self.read_body()
        if body is None:
            return
        if self.server.role == "control":
            self.control(body)
        else:
            self.service(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_any

    def delay_or_close(self, rule):
        """The timing part of a rule: waits its "delayMs", and closes the
        connection without an answer for "close" (then True)."""
        if rule.get("delayMs"):
            time.sleep(rule["delayMs"] / 1000.0)
        if not rule.get("close"):
            return False
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return True


class Record:
    """The calls a stand-in recorded and the rules it answers by, under one
    lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.rules = []

    def record(self, entry):
        with self.lock:
            if len(self.requests) < MAX_RECORDS:
                self.requests.append(entry)

    def take_matching_rule(self, matches):
        """A copy of the newest rule for which matches(rule) holds, or None; a
        rule with "times" is dropped once it has answered that often."""
        with self.lock:
            for rule in reversed(self.rules):
                if not matches(rule):
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.rules.remove(rule)
                return dict(rule)
        return None


def serve_until_stopped(state, servers, values, lifetime):
    """Runs the servers, each on a thread, writes the state file with values and
    the own pid, and waits for SIGTERM, SIGINT or the end of lifetime seconds
    (a server that nobody stops ends itself). Then shuts the servers down and
    removes the state file when it is still this process's."""
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    write_state(state, dict({"pid": os.getpid()}, **values))

    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    signal.signal(signal.SIGINT, lambda *_: done.append(1))
    end = time.time() + lifetime
    while not done and time.time() < end:
        time.sleep(0.1)
    for s in servers:
        s.shutdown()
        s.server_close()
    try:
        if read_state(state).get("pid") == str(os.getpid()):
            os.remove(state)
    except OSError:
        pass


def _name(script):
    return os.path.splitext(os.path.basename(script))[0]


def start(script, state, options, log_path):
    folder = os.path.dirname(os.path.abspath(state))
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(state):
        stop(script, state)
    log = open(log_path, "w")
    command = [sys.executable, os.path.abspath(script), "serve", "--state", state]
    for flag, value in options.items():
        command += [flag, value]
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.time() + START_WAIT
    while time.time() < deadline:
        if os.path.exists(state) and read_state(state).get("pid") == str(child.pid):
            print("%s listening: %s" % (_name(script), read_state(state)))
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.05)
    print("%s did not start (see %s)" % (_name(script), log.name), file=sys.stderr)
    child.kill()
    return 1


def stop(script, state):
    try:
        pid = int(read_state(state)["pid"])
    except (OSError, KeyError, ValueError):
        return 0
    # Only a server of this script: the pid of a stale file may belong to another program.
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            ours = os.path.basename(script).encode() in f.read()
    except OSError:
        ours = False
    if ours:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.time() + STOP_WAIT
    while time.time() < deadline and os.path.exists(state):
        time.sleep(0.05)
    try:
        os.remove(state)
    except OSError:
        pass
    return 0


def main(script, serve, log_path, files=None):
    """The command line of a stand-in. serve(state, **files) runs the server in
    the foreground; log_path(state) names the log of a background start; files
    maps further options ("--catalogue") to their default file, handed to
    serve as absolute paths under the option's name ("catalogue")."""
    files = files or {}
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["start", "stop", "serve"])
    parser.add_argument("--state", required=True)
    for flag, default in files.items():
        parser.add_argument(flag, default=default)
    args = parser.parse_args()
    values = {flag: os.path.abspath(getattr(args, flag.lstrip("-").replace("-", "_"))) for flag in files}
    if args.command == "start":
        return start(script, args.state, values, log_path(args.state))
    if args.command == "stop":
        return stop(script, args.state)
    serve(args.state, **{flag.lstrip("-").replace("-", "_"): v for flag, v in values.items()})
    return 0
