#!/usr/bin/env python3
"""A LAN device that answers an SSDP search for gateways with garbage and
hostile texts, for the gateway client's tests. It announces a description
that floods, one on another host, a datagram of noise, and a gateway whose
description points its first services off the device (another port of this
host, logged) or carries a service type that would break the request, whose
name holds control characters and whose external address is markup. Every
HTTP request line that reaches it is appended to the log file.

With "firewall" it is instead an honest IPv6 firewall of a router (the
WANIPv6FirewallControl service alone, no gateway of its own): AddPinhole
answers a new UniqueID each time, DeletePinhole succeeds, and every call is
logged. It answers the first searcher only, so that a later search of the
same program finds the real gateway beside it.

Usage: upnp_device.py <own IPv4 address> <log file> [firewall]"""
import os
import sys
import threading

from ssdp import Handler as AnswerHandler, Server, searches

HOST, LOG = sys.argv[1], sys.argv[2]
FIREWALL = len(sys.argv) > 3 and sys.argv[3] == "firewall"
PORT, OTHER_PORT = 5431, 5432
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
IP6FC = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"
log_lock = threading.Lock()
next_pinhole = [7]


def record(line):
    with log_lock, open(LOG, "a") as f:
        f.write(line + "\n")


def description():
    services = [(WANIP, "http://%s:%d/elsewhere" % (HOST, OTHER_PORT)),
                (WANIP + '" x="1', "/ctl/injected"),
                (WANIP, "/ctl/ok"),
                ("urn:schemas-upnp-org:service:WANIPv6FirewallControl:1", "/ctl/fw")]
    blocks = "".join("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
                     "<controlURL>%s</controlURL><eventSubURL>/ev</eventSubURL></service>" % s for s in services)
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<deviceType>%s</deviceType><friendlyName>B\u00f6ser\x01 Router\x1b[31m</friendlyName>"
            "<serviceList>%s</serviceList></device></root>" % (IGD, blocks)).encode()


def firewall_description():
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</deviceType>"
            "<friendlyName>IPv6-Firewall</friendlyName><serviceList><service><serviceType>%s</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId><controlURL>/ctl/fw</controlURL>"
            "<eventSubURL>/ev</eventSubURL></service></serviceList></device></root>" % IP6FC).encode()


class Handler(AnswerHandler):
    def do_GET(self):
        record("GET %s :%d" % (self.path, self.server.server_port))
        if FIREWALL:
            self.answer(200, firewall_description()) if self.path == "/fw.xml" else self.answer(404, b"")
        elif self.path == "/flood.xml":
            self.answer(200, b"<root>" + IGD.encode() + b"x" * (1 << 20))
        elif self.path == "/desc.xml":
            self.answer(200, description())
        else:
            self.answer(404, b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(min(length, 1 << 16)).decode(errors="replace")
        action = self.headers.get("SOAPAction", "")
        record("POST %s :%d %s %s" % (self.path, self.server.server_port, action, body))
        if FIREWALL:
            self.firewall(action)
        elif action.endswith('#AddPinhole"'):
            uid = "42" if "<Protocol>17</Protocol>" in body else "42; 7"
            self.answer(200, ("<s:Envelope><s:Body><u:AddPinholeResponse><UniqueID>%s</UniqueID>"
                              "</u:AddPinholeResponse></s:Body></s:Envelope>" % uid).encode())
        elif action.endswith('#DeletePinhole"'):
            self.answer(200, b"<s:Envelope><s:Body><u:DeletePinholeResponse/></s:Body></s:Envelope>")
        elif action.endswith('#GetExternalIPAddress"'):
            self.answer(200, b"<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>"
                             b"45.67.89.10\"><img src=x></NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                             b"</s:Body></s:Envelope>")
        else:
            self.answer(500, b"<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault>"
                             b"</s:Body></s:Envelope>")


    def firewall(self, action):
        if action == '"%s#AddPinhole"' % IP6FC:
            with log_lock:
                uid = next_pinhole[0]
                next_pinhole[0] += 1
            self.answer(200, ("<s:Envelope><s:Body><u:AddPinholeResponse xmlns:u=\"%s\"><UniqueID>%d</UniqueID>"
                              "</u:AddPinholeResponse></s:Body></s:Envelope>" % (IP6FC, uid)).encode())
        elif action == '"%s#DeletePinhole"' % IP6FC:
            self.answer(200, ("<s:Envelope><s:Body><u:DeletePinholeResponse xmlns:u=\"%s\"/></s:Body>"
                              "</s:Envelope>" % IP6FC).encode())
        else:
            self.answer(500, b"<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring></s:Fault>"
                             b"</s:Body></s:Envelope>")


def ssdp():
    head = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n" % IGD
    first = None
    for s, peer in searches(HOST):
        if FIREWALL:
            first = first or peer
            if peer == first:
                s.sendto((head + "LOCATION: http://%s:%d/fw.xml\r\n\r\n" % (HOST, PORT)).encode(), peer)
            continue
        for reply in (head + "LOCATION: http://%s:%d/flood.xml\r\n\r\n" % (HOST, PORT),
                      head + "LOCATION: http://192.168.77.99:%d/desc.xml\r\n\r\n" % PORT,
                      (head + "SERVER: ").encode() + os.urandom(3000),
                      head + "LOCATION: http://%s:%d/desc.xml\r\n\r\n" % (HOST, PORT)):
            s.sendto(reply if isinstance(reply, bytes) else reply.encode(), peer)


for port in (PORT, OTHER_PORT):
    server = Server((HOST, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
record("ready")
ssdp()
