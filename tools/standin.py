"""What the stand-in servers of tools/ share: their command line

  <script> start --state FILE [options]   start the server in the background;
                                          returns once it listens and FILE
                                          holds its ports
  <script> stop --state FILE              stop the server that FILE names
  <script> serve --state FILE [options]   run in the foreground (what "start"
                                          runs)

and the state file: one "key=value" per line, "pid" among them, written whole
(temporary file, then rename) once every port listens.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

START_WAIT = 20  # seconds for a started server to write its state
STOP_WAIT = 5  # seconds for a stopped server to remove its state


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
