#!/usr/bin/env python3
"""Stand-in web server for the tests of the shell's HTTP client.

  httpstub.py start --state FILE   start the server in the background; returns
                                   once it listens and FILE holds its ports
  httpstub.py stop --state FILE    stop the server that FILE names
  httpstub.py serve --state FILE   run in the foreground (what "start" runs)

FILE holds one "key=value" per line: pid, http (port on 127.0.0.1), https
(self-signed TLS on 127.0.0.1), http6 (port on ::1, absent without IPv6) and
closed (a port on 127.0.0.1 that is bound but refuses connections).

Routes (any method unless noted):
  /ok              200, body b"hello\\0varnix\\xff" (application/octet-stream)
  /nocontent       204
  /missing         404, body "nothing here"
  /plain           200, body "plain", no Content-Type
  /echo            200, JSON {"method", "path", "headers": [[name, value]...],
                   "body": request body as Latin-1 text}
  /whep            201 with Location, a lower-case "etag", two Link headers,
                   Content-Type application/sdp; the body is the /echo JSON
  /longheader      200 with a Location of 3000 characters and an ETag
  /redirect/N      N > 0: redirect (code from ?code=, default 302) to
                   /redirect/N-1 with the same query; N = 0: redirect to ?to=
                   (default /echo)
  /redirect-abs    redirect to the absolute URL in ?to=
  /loop            302 to itself, for ever
  /slow            waits ?ms= milliseconds (default 3000), then 200 "slow"
  /stall           200 announcing 100 bytes, sends 10, then waits 5 s
  /connections     200, JSON {"connections": accepted connections so far}
  /big             200 with ?bytes= bytes (default 1024) of "b"; ?sized=0 sends
                   no Content-Length and ends the body by closing
  /announce        200 announcing 1 GiB, sends 10 bytes, then waits 5 s
  /endless         200 without Content-Length, sends 64 KiB blocks until the
                   client goes away
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import standin  # noqa: E402

LIFETIME = 15 * 60  # the server ends itself when nobody stops it

connections = 0
connections_lock = threading.Lock()


class Handler(standin.Handler):
    server_version = "httpstub"
    # Every answer ends its connection, so each request of the client's is a
    # connection of its own (what /connections counts).
    protocol_version = "HTTP/1.0"
    max_body = 16 * 1024 * 1024

    def read_body(self):
        if "chunked" not in self.headers.get("Transfer-Encoding", "").lower():
            return super().read_body()
        data = b""
        try:
            while True:
                size = int(self.rfile.readline(1024).split(b";")[0].strip() or b"0", 16)
                if size < 0 or len(data) + size > self.max_body:
                    raise ValueError("body too large")
                if size == 0:
                    self.rfile.readline(1024)
                    return data
                data += self.rfile.read(size)
                self.rfile.readline(1024)
        except ValueError:
            self.refuse_body()
            return None

    def echo(self, body):
        return json.dumps({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }).encode()

    def service(self, body):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path

        def q(name, default):
            return query.get(name, [default])[0]

        if path == "/ok":
            self.send(200, b"hello\x00varnix\xff", "application/octet-stream")
        elif path == "/nocontent":
            self.send(204)
        elif path == "/missing":
            self.send(404, b"nothing here", "text/plain")
        elif path == "/plain":
            self.send(200, b"plain")
        elif path == "/echo":
            self.send(200, self.echo(body), "application/json")
        elif path == "/whep":
            self.send(201, self.echo(body), "application/sdp", [
                ("Location", "/live/whep/sess-1"),
                ("etag", '"v1"'),
                ("Link", '<stun:stun.example.org:3478>; rel="ice-server"'),
                ("Link", '<turn:turn.example.org:3478>; rel="ice-server"'),
            ])
        elif path == "/longheader":
            self.send(200, b"long", headers={"Location": "/" + "x" * 2999, "ETag": '"short"'})
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):] or "0")
            code = int(q("code", "302"))
            if n > 0:
                target = "/redirect/%d" % (n - 1) + ("?" + url.query if url.query else "")
            else:
                target = q("to", "/echo")
            self.send(code, b"moved", headers={"Location": target})
        elif path == "/redirect-abs":
            self.send(int(q("code", "302")), b"moved", headers={"Location": q("to", "/echo")})
        elif path == "/loop":
            self.send(302, b"again", headers={"Location": "/loop"})
        elif path == "/slow":
            time.sleep(int(q("ms", "3000")) / 1000.0)
            self.send(200, b"slow")
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"partial-10")
            self.wfile.flush()
            time.sleep(5)
        elif path == "/big":
            body = b"b" * int(q("bytes", "1024"))
            if q("sized", "1") != "0":
                self.send(200, body)
            else:
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
        elif path == "/announce":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.wfile.write(b"announced!")
            self.wfile.flush()
            time.sleep(5)
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"e" * 65536
            deadline = time.time() + 60
            try:
                while time.time() < deadline:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/connections":
            with connections_lock:
                n = connections
            self.send(200, json.dumps({"connections": n}).encode(), "application/json")
        else:
            self.send(404, b"no such route")

    do_PATCH = do_HEAD = do_OPTIONS = standin.Handler.do_any


class Server(standin.Server):
    """A port of the stub; counts the connections it accepts."""

    def get_request(self):
        global connections
        sock, addr = super().get_request()
        with connections_lock:
            connections += 1
        return sock, addr


class Server6(Server):
    address_family = socket.AF_INET6


class TlsServer(Server):
    context = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("tls handshake failed: %s\n" % e)
            return
        self.RequestHandlerClass(tls, client_address, self)


def make_certificate(folder):
    cert = os.path.join(folder, "stub-cert.pem")
    key = os.path.join(folder, "stub-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def serve(state):
    folder = os.path.dirname(os.path.abspath(state))
    http = Server(Handler, "http")
    port = http.server_address[1]
    servers = [http]
    values = {"http": port}

    cert, key = make_certificate(folder)
    tls = TlsServer(Handler, "https")
    tls.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.context.load_cert_chain(cert, key)
    servers.append(tls)
    values["https"] = tls.server_address[1]

    try:
        http6 = Server6(Handler, "http6", ("::1", port))
    except OSError:
        try:
            http6 = Server6(Handler, "http6", ("::1", 0))
        except OSError:
            http6 = None
    if http6:
        servers.append(http6)
        values["http6"] = http6.server_address[1]

    # Bound but never listening: connections to it are refused.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    values["closed"] = closed.getsockname()[1]

    standin.serve_until_stopped(state, servers, values, LIFETIME)
    closed.close()


def main():
    return standin.main(__file__, serve, lambda state: os.path.join(os.path.dirname(os.path.abspath(state)),
                                                                    "httpstub.log"))


if __name__ == "__main__":
    sys.exit(main())
