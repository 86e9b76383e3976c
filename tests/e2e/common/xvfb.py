"""A private Xvfb on a display number that the server picks itself
(-displayfd), so tests never guess a free display."""
import os
import subprocess


def start_xvfb(screen="1600x1000x24"):
    """Starts Xvfb; returns (process, ":N"), or (None, None) when the server
    gave no display (it is then stopped)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", screen],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        got = os.read(r, 16)
        if not got:
            break
        number += got
    os.close(r)
    if not number.strip():
        xvfb.kill()
        xvfb.wait()
        return None, None
    return xvfb, ":" + number.decode().strip()
