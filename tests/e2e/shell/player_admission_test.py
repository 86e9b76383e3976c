#!/usr/bin/python3
"""The player page at the door: headless Chromium loads the bundled
player.html from a stand-in of the viewer server that plays the doorman's
answers. With the invitation's key in the fragment the page signs each offer
(checked here with Python's hmac), asks again every few seconds with a fresh
time stamp while the answer is "pending", keeps its viewer id across visits,
asks for a name when it has none, and says "pending", "denied", "banned" and a
refused signature in plain words (no retries for the last three). Over plain
http on the veth address the page signs by itself; on loopback (a secure
context) WebCrypto signs.

Runs in a network namespace of its own with a veth pair.
Usage: player_admission_test.py UI_DIR WORKDIR
Exit 77 (skipped) without chromium or a network namespace."""
import hashlib
import hmac
import json
import os
import re
import shutil
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from broadcast_chromium_test import DevTools, wait_for  # noqa: E402
from netns import NO_NETNS, netns_available, run_in_netns  # noqa: E402
from relayrun import check, run_test  # noqa: E402

KEY = "0123456789abcdef0123456789abcdef"


class Door:
    """What the stand-in answers and what it was asked."""

    def __init__(self, page):
        self.page = page
        self.answer = "pending"
        self.offers = []
        self.lock = threading.Lock()

    def taken(self):
        with self.lock:
            return list(self.offers)


def handler(door):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/":
                self.reply(200, door.page, "text/html; charset=utf-8")
            elif path == "/cfg":
                self.reply(200, b'{"buffer":0,"forceRelay":false,"iceServers":[]}', "application/json")
            else:
                self.reply(204)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            path, _, query = self.path.partition("?")
            if path != "/whep":
                return self.reply(204)
            q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            good = "sig" in q and "ts" in q and hmac.compare_digest(
                hmac.new(KEY.encode(), body + b"|" + q["ts"].encode(), hashlib.sha256).hexdigest(), q["sig"])
            offer = {"at": time.monotonic(), "query": q, "signed": good, "origin": self.headers.get("Origin"),
                     "body": body}
            with door.lock:
                door.offers.append(offer)
                answer = door.answer
            if not good:
                return self.reply(401, b"unauthorized")
            self.reply(403, answer.encode())

    return Handler


def page_state(chrome):
    return chrome.evaluate("""(() => ({
      title: document.getElementById('noticeTitle').textContent,
      text: document.getElementById('noticeText').textContent,
      nameForm: !document.getElementById('nameForm').hidden,
      admission: window.vxPlayer ? window.vxPlayer.admission : '',
      signedBy: window.vxPlayer ? window.vxPlayer.signedBy : ''}))()""") or {}


def visit(chrome, url):
    chrome.call("Page.navigate", {"url": url})


def door_test(ui, work):
    with open(os.path.join(ui, "player.html"), "rb") as f:
        door = Door(f.read())
    server = ThreadingHTTPServer(("0.0.0.0", 0), handler(door))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    lan = "http://10.214.0.1:%d/" % port
    local = "http://127.0.0.1:%d/" % port
    chrome = DevTools(lan + "?name=Ada#vk=" + KEY, os.path.join(work, "profile"), os.path.join(work, "chromium.log"))
    try:
        chrome.attach_page()
        # Waiting: a signed offer every few seconds, each with its own time stamp.
        check(wait_for(lambda: len(door.taken()) >= 3, 30), "the page did not ask three times: %r" % door.taken())
        offers = door.taken()
        check(all(o["signed"] for o in offers), "an offer was not signed right: %r" % [o["query"] for o in offers])
        check(len({o["query"]["ts"] for o in offers}) == len(offers), "a time stamp repeats")
        check(all(abs(int(o["query"]["ts"]) - time.time()) < 120 for o in offers), "time stamps off the clock")
        gaps = [b["at"] - a["at"] for a, b in zip(offers, offers[1:])]
        check(all(2 <= g <= 6 for g in gaps), "asking again every few seconds: %r" % gaps)
        vid = offers[0]["query"].get("vid", "")
        check(re.fullmatch(r"[0-9a-f]{16}", vid) and all(o["query"]["vid"] == vid for o in offers),
              "one viewer id: %r" % [o["query"] for o in offers])
        check(all(o["query"].get("name") == "Ada" and o["origin"] for o in offers), "name or Origin missing")
        check(KEY not in json.dumps([o["query"] for o in offers]), "the key went to the server")
        state = page_state(chrome)
        check(state.get("title") == "Warte auf Einlass …" and state.get("signedBy") == "script",
              "the waiting page: %r" % state)
        print("ok   pending over plain http: signed by the page itself, asked %d times %s s apart, one viewer id" %
              (len(offers), ["%.1f" % g for g in gaps]))

        # Turned away: said so, and not asked again.
        door.answer = "denied"
        check(wait_for(lambda: page_state(chrome).get("admission") == "denied", 10), "no denied answer")
        check(page_state(chrome).get("title") == "Nicht hereingelassen", "denied: %r" % page_state(chrome))
        count = len(door.taken())
        time.sleep(7)
        check(len(door.taken()) == count, "a denied viewer asked again")
        # The next visit has the same viewer id; banned is said plainly.
        door.answer = "banned"
        chrome.call("Page.reload")
        check(wait_for(lambda: page_state(chrome).get("admission") == "banned", 15), "no banned answer")
        check(page_state(chrome).get("title") == "Kein Zutritt", "banned: %r" % page_state(chrome))
        check(door.taken()[-1]["query"]["vid"] == vid, "the viewer id changed on the next visit")
        print("ok   denied and banned in plain words, no asking again, the same viewer id on the next visit")

        # On this machine (a secure context) WebCrypto signs; without a name the page asks for one.
        door.answer = "pending"
        chrome.call("Runtime.evaluate", {"expression": "localStorage.removeItem('vxViewerName')"})
        count = len(door.taken())
        visit(chrome, local + "#vk=" + KEY)
        check(wait_for(lambda: page_state(chrome).get("nameForm"), 15), "no name asked: %r" % page_state(chrome))
        check(all("name" not in o["query"] for o in door.taken()[count:]), "a name was sent before one was given")
        chrome.evaluate("""(() => { document.getElementById('nameInput').value = '  Bo  ';
          document.getElementById('nameForm').requestSubmit(); return true; })()""")
        check(wait_for(lambda: door.taken()[-1]["query"].get("name") == "Bo", 10), "the name was not sent")
        last = door.taken()[-1]
        state = page_state(chrome)
        check(last["signed"] and state.get("signedBy") == "webcrypto", "WebCrypto signing: %r %r" % (state, last))
        print("ok   on loopback WebCrypto signs; the page asked for a name and sent it trimmed")

        # Without the invitation's key the offer goes unsigned and is refused in plain words.
        count = len(door.taken())
        visit(chrome, lan + "?name=Cy")
        check(wait_for(lambda: page_state(chrome).get("admission") == "unauthorized", 15),
              "no refusal shown: %r" % page_state(chrome))
        check(page_state(chrome).get("title") == "Einladung ungültig", "refused: %r" % page_state(chrome))
        check(all("sig" not in o["query"] for o in door.taken()[count:]), "signed without a key")
        print("ok   without the key: unsigned, refused, said so")
    finally:
        chrome.close()
        server.shutdown()


def main():
    ui, work = sys.argv[1], sys.argv[2]
    if os.environ.get("VARNIX_IN_NETNS") != "1":
        if not shutil.which("chromium"):
            print("skipped: chromium missing")
            return 77
        if not netns_available():
            print("skipped: " + NO_NETNS)
            return 77
        os.environ["VARNIX_IN_NETNS"] = "1"
        return run_in_netns([sys.executable, os.path.abspath(__file__), ui, work], veth=True)
    os.makedirs(work, exist_ok=True)
    return run_test(lambda: door_test(ui, work))


if __name__ == "__main__":
    sys.exit(main())
