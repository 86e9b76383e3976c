#!/usr/bin/env python3
"""A well-behaved Internet Gateway Device for the gateway client's tests: it
answers the SSDP search and serves a description with a WAN connection
service (external address, port mappings) and an IPv6 firewall service
(pinholes), both of which accept or refuse as the test tells them, may answer
slowly, and record every call. (miniupnpd refuses pinholes that are asked for
over IPv4; this device accepts them.)

Usage: igd_stub.py <own IPv4 address> <ready file>
The ready file is written once the device answers.

HTTP on port 5433 of the own address:
  /desc.xml, /ctl/wan, /ctl/fw     the device
  GET  /control/state              {"calls": [{"action", "args"}...] oldest first,
                                    "mappings": {"8787/TCP": description},
                                    "pinholes": {"id": {"ip", "port", "proto"}}}
  POST /control/config             JSON with any of "ext" (the external
                                   address), "refuseMappings", "refusePinholes"
                                   (booleans), "delayMs" ({action: ms})
  POST /control/reset              forget the calls, mappings and pinholes
"""
import json
import re
import sys
import threading
import time

from ssdp import Handler as AnswerHandler, Server, searches

HOST, READY = sys.argv[1], sys.argv[2]
PORT = 5433
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
FIREWALL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1"

lock = threading.Lock()
state = {"calls": [], "mappings": {}, "pinholes": {}}
config = {"ext": "45.67.89.10", "refuseMappings": False, "refusePinholes": False, "delayMs": {}}
next_pinhole = [1]

DESCRIPTION = ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
               "<deviceType>%s</deviceType><friendlyName>Teststand-Router</friendlyName><serviceList>"
               "<service><serviceType>%s</serviceType><controlURL>/ctl/wan</controlURL></service>"
               "<service><serviceType>%s</serviceType><controlURL>/ctl/fw</controlURL></service>"
               "</serviceList></device></root>" % (IGD, WANIP, FIREWALL)).encode()


def args_of(body):
    return dict(re.findall(r"<(\w+)>([^<]*)</\1>", body))


def response(service, action, inner=""):
    return ("<s:Envelope><s:Body><u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse></s:Body></s:Envelope>"
            % (action, service, inner, action)).encode()


FAULT = (b"<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         b"</s:Fault></s:Body></s:Envelope>")


def soap(path, action, a):
    """(status, body) of one action."""
    with lock:
        state["calls"].append({"action": action, "args": a})
        delay = config["delayMs"].get(action, 0)
    if delay:
        time.sleep(delay / 1000.0)
    with lock:
        if path == "/ctl/wan" and action == "GetExternalIPAddress":
            return 200, response(WANIP, action, "<NewExternalIPAddress>%s</NewExternalIPAddress>" % config["ext"])
        if path == "/ctl/wan" and action == "AddPortMapping" and not config["refuseMappings"]:
            state["mappings"]["%s/%s" % (a.get("NewExternalPort"), a.get("NewProtocol"))] = \
                a.get("NewPortMappingDescription", "")
            return 200, response(WANIP, action)
        if path == "/ctl/wan" and action == "DeletePortMapping":
            key = "%s/%s" % (a.get("NewExternalPort"), a.get("NewProtocol"))
            if state["mappings"].pop(key, None) is not None:
                return 200, response(WANIP, action)
        if path == "/ctl/fw" and action == "AddPinhole" and not config["refusePinholes"]:
            uid = str(next_pinhole[0])
            next_pinhole[0] += 1
            state["pinholes"][uid] = {"ip": a.get("InternalClient"), "port": a.get("InternalPort"),
                                      "proto": a.get("Protocol")}
            return 200, response(FIREWALL, action, "<UniqueID>%s</UniqueID>" % uid)
        if path == "/ctl/fw" and action == "DeletePinhole":
            if state["pinholes"].pop(a.get("UniqueID"), None) is not None:
                return 200, response(FIREWALL, action)
    return 500, FAULT


class Handler(AnswerHandler):
    def do_GET(self):
        if self.path == "/desc.xml":
            self.answer(200, DESCRIPTION)
        elif self.path == "/control/state":
            with lock:
                self.answer(200, json.dumps(state).encode(), "application/json")
        else:
            self.answer(404, b"")

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 16)
        body = self.rfile.read(length).decode(errors="replace")
        if self.path == "/control/config":
            with lock:
                config.update(json.loads(body))
            self.answer(200, b"{}", "application/json")
        elif self.path == "/control/reset":
            with lock:
                state.update(calls=[], mappings={}, pinholes={})
            self.answer(200, b"{}", "application/json")
        else:
            action = self.headers.get("SOAPAction", "").strip('"').rsplit("#", 1)[-1]
            self.answer(*soap(self.path, action, args_of(body)))


def ssdp():
    reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\nLOCATION: http://%s:%d/desc.xml\r\n\r\n"
             % (IGD, HOST, PORT)).encode()
    for s, peer in searches(HOST):
        s.sendto(reply, peer)


server = Server((HOST, PORT), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
with open(READY, "w") as f:
    f.write("ready\n")
ssdp()
