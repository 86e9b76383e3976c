#!/usr/bin/env python3
"""The staged Windows tree under Wine: the pages at its top, the shell in
bin/, and the shell started from an unrelated folder without --appdir finds
its pages. Wine has no WebView2 runtime, so a shell that found its pages ends
with code 2 at the web view; without them it would end with code 1 first.

Usage: stage_windows_test.py STAGE_DIR UI_DIR WINE_RUN"""

import os
import subprocess
import sys
import tempfile


def main():
    stage, ui, wine_run = sys.argv[1:4]
    with open(os.path.join(ui, "index.html"), "rb") as a, open(os.path.join(stage, "index.html"), "rb") as b:
        if a.read() != b.read():
            print("FAIL stage/index.html differs from ui/index.html")
            return 1
    shell = os.path.join(stage, "bin", "varnix-shell.exe")
    if not os.path.isfile(shell):
        print("FAIL stage/bin/varnix-shell.exe missing")
        return 1
    # A Wine prefix of its own: no other test's running shell holds the single-instance lock in it.
    env = dict(os.environ, VARNIX_WINEPREFIX=os.path.join(os.path.dirname(stage), "wineprefix-stage"))
    with tempfile.TemporaryDirectory(prefix="vx-stage-win-") as elsewhere:
        code = subprocess.run([wine_run, shell], cwd=elsewhere, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240).returncode
    if code != 2:
        print("FAIL the staged shell ended with %d, not 2 (1: its pages were not found)" % code)
        return 1
    print("ok   staged shell from an unrelated folder found its pages (ended with 2 at the web view)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
