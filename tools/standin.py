"""The life of a stand-in server shared by the stand-ins of tools/: a state
file of "key=value" lines (pid and ports) written once every port listens,
a background start that returns when the file is there, and a stop that ends
only a process of the stand-in's own script.
"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time


def write_state(path, values):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".standin-")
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


def serve(state_path, servers, ports, lifetime):
    """Runs the servers until SIGTERM, SIGINT or the lifetime's end; the state
    file holds the pid and the ports meanwhile."""
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    write_state(state_path, dict({"pid": os.getpid()}, **ports))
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
        if read_state(state_path).get("pid") == str(os.getpid()):
            os.remove(state_path)
    except OSError:
        pass


def start(script, state_path, extra_args=()):
    """Starts `script serve --state state_path ...` in the background; 0 once
    its state file names it, else 1."""
    name = os.path.splitext(os.path.basename(script))[0]
    os.makedirs(os.path.dirname(os.path.abspath(state_path)), exist_ok=True)
    if os.path.exists(state_path):
        stop(script, state_path)
    log = open(os.path.splitext(state_path)[0] + ".log", "w")
    child = subprocess.Popen([sys.executable, os.path.abspath(script), "serve", "--state", state_path] + list(extra_args),
                             stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.time() + 20
    while time.time() < deadline:
        if os.path.exists(state_path) and read_state(state_path).get("pid") == str(child.pid):
            print("%s listening: %s" % (name, read_state(state_path)))
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.05)
    print("%s did not start (see %s)" % (name, log.name), file=sys.stderr)
    child.kill()
    return 1


def stop(script, state_path):
    try:
        pid = int(read_state(state_path)["pid"])
    except (OSError, KeyError, ValueError):
        return 0
    # Only a stand-in of our own: the pid of a stale file may belong to another program.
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
    deadline = time.time() + 5
    while time.time() < deadline and os.path.exists(state_path):
        time.sleep(0.05)
    try:
        os.remove(state_path)
    except OSError:
        pass
    return 0
