"""What the stand-in devices of this folder share: their HTTP server and
handler base and the SSDP search they answer on the router's LAN address."""
import socket
import socketserver
import struct
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # Without the name lookup of HTTPServer: there is no resolver here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="text/xml"):
        """One whole answer, then the connection ends."""
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


def searches(host):
    """(socket, searcher's address) of every M-SEARCH that reaches host's
    SSDP group membership on port 1900, for ever."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(host)))
    while True:
        data, peer = s.recvfrom(4096)
        if data.startswith(b"M-SEARCH"):
            yield s, peer
