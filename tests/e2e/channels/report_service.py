#!/usr/bin/env python3
"""Stand-in for the product's report service: POST stores a report and answers
its share data; GET with a=del records the deletion. Prints its port, then
serves until the stop file (second argument) exists, at most 120 s. Every
request line is appended to the log file given as the first argument."""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
STOP = sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(LOG, "a") as f:
            f.write("POST %s %s %d\n" % (self.path, self.headers.get("Content-Type"), len(body)))
        try:
            report = json.loads(body)
        except ValueError:
            self._answer(400, '{"ok": false, "error": "bad-json"}')
            return
        if report.get("garbage"):
            self._answer(200, "<html>kaputt</html>", "text/html")
        elif report.get("refuse"):
            self._answer(503, '{"ok": false, "error": "voll"}')
        else:
            self._answer(200, json.dumps({"ok": True, "id": "r1", "token": "t1", "bytes": len(body)}))

    def do_GET(self):
        with open(LOG, "a") as f:
            f.write("GET %s\n" % self.path)
        self._answer(200, '{"ok": true}')


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
deadline = time.time() + 120
while not os.path.exists(STOP) and time.time() < deadline:
    time.sleep(0.05)
server.shutdown()
