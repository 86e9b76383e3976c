#!/usr/bin/env python3
"""Stand-in for the group service: rooms under six-character codes, each a
list of member entries that the members keep fresh themselves.

  groupservice.py start --state FILE   start in the background; returns once
                                       both ports listen and FILE holds them
  groupservice.py stop --state FILE    stop the server FILE names
  groupservice.py serve --state FILE   run in the foreground

FILE holds "key=value" lines: pid, service and control (ports on 127.0.0.1).

The service: POST /gruppe.php?a=ACTION&... with a JSON body.
  a=create [&want=CODE]   {} -> {"ok": true, "code"}; the wanted code when no
                          room holds it
  a=update &code=CODE     the member entry {"id", ...} -> {"ok": true,
                          "members": [...]} (the member enters the room at its
                          end, or its entry is replaced in place), or {"ok": false, "error": "no-room"}
  a=leave &code=CODE      {"id"} -> {"ok": true}; the room goes with its last
                          member
Anything else answers 400 {"ok": false, "error": "bad-request"}.

The control port (plain JSON over HTTP):
  GET /requests          every recorded call, oldest first: {"line", "method",
                         "path", "query" {name: first value, decoded}, "body"
                         (the body text as received), "headers" [[name, value]]}
  DELETE /requests       forget the recorded calls
  GET /rooms             {code: [member entries]}
  PUT /rooms             replace the rooms with the body
  POST /rules            one rule or a list of rules, tried newest first
                         before the rooms
  POST /reset            no rooms, rules or requests

A rule: {"action": A (the "a" value; any when absent), "query": {name: value},
         "times": N (answers N calls, then is dropped),
         "status": 200, one body: "json": value | "text": str |
         "garbage": N (N seeded random bytes) | "huge": N (a JSON object of
         at least N bytes),
         "delayMs": N (wait before answering), "close": true (close without
         an answer)}
"""

import json
import os
import random
import sys
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import standin  # noqa: E402

CODE_CHARS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
LIFETIME = 30 * 60  # the server ends itself when nobody stops it


class State(standin.Record):
    def __init__(self):
        super().__init__()
        self.reset()

    def reset(self):
        with self.lock:
            self.rooms = {}
            self.rules = []
            self.requests = []

    def take_rule(self, action, query):
        return self.take_matching_rule(lambda rule: rule.get("action", action) == action and all(
            query.get(k) == v for k, v in rule.get("query", {}).items()))


state = State()


def new_code(want):
    if isinstance(want, str) and len(want) == 6 and all(c in CODE_CHARS for c in want) and want not in state.rooms:
        return want
    while True:
        code = "".join(random.choice(CODE_CHARS) for _ in range(6))
        if code not in state.rooms:
            return code


class Handler(standin.Handler):
    server_version = "groupservice"

    # ------------------------------------------------------------ the service

    def service(self, body):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        state.record({"line": self.requestline, "method": self.command, "path": url.path, "query": query,
                      "body": body.decode("utf-8", "replace"),
                      "headers": [[k, v] for k, v in self.headers.items()]})
        action = query.get("a", "")
        rule = state.take_rule(action, query)
        if rule is not None:
            self.answer_rule(rule)
            return
        try:
            entry = json.loads(body or b"{}")
        except ValueError:
            entry = None
        if self.command != "POST" or url.path != "/gruppe.php" or not isinstance(entry, dict):
            self.send_json(400, {"ok": False, "error": "bad-request"})
            return
        code = query.get("code", "")
        with state.lock:
            if action == "create":
                code = new_code(query.get("want"))
                state.rooms[code] = []
                answer = {"ok": True, "code": code}
            elif action == "update":
                room = state.rooms.get(code)
                if room is None:
                    answer = {"ok": False, "error": "no-room"}
                elif not isinstance(entry.get("id"), str) or not entry["id"]:
                    answer = {"ok": False, "error": "bad-member"}
                else:
                    at = next((i for i, m in enumerate(room) if m.get("id") == entry["id"]), None)
                    if at is None:
                        room.append(entry)
                    else:
                        room[at] = entry
                    answer = {"ok": True, "members": room}
            elif action == "leave":
                room = state.rooms.get(code)
                if room is not None:
                    room[:] = [m for m in room if m.get("id") != entry.get("id")]
                    if not room:
                        del state.rooms[code]
                answer = {"ok": True}
            else:
                answer = {"ok": False, "error": "bad-request"}
            text = json.dumps(answer).encode()
        self.send(200, text, "application/json; charset=utf-8")

    def answer_rule(self, rule):
        if self.delay_or_close(rule):
            return
        if "json" in rule:
            body = json.dumps(rule["json"]).encode()
        elif "text" in rule:
            body = rule["text"].encode()
        elif "garbage" in rule:
            body = random.Random(int(rule["garbage"])).randbytes(int(rule["garbage"]))
        elif "huge" in rule:
            filler = "x" * int(rule["huge"])
            body = json.dumps({"ok": True, "members": [{"id": "f", "name": filler}]}).encode()
        else:
            body = b""
        self.send(int(rule.get("status", 200)), body, "application/json")

    # ------------------------------------------------------------ control

    def control(self, body):
        path = urlsplit(self.path).path
        try:
            if path == "/requests" and self.command == "GET":
                with state.lock:
                    self.send_json(200, list(state.requests))
            elif path == "/requests" and self.command == "DELETE":
                with state.lock:
                    state.requests = []
                self.send_json(200, True)
            elif path == "/rooms" and self.command == "GET":
                with state.lock:
                    self.send_json(200, state.rooms)
            elif path == "/rooms" and self.command == "PUT":
                rooms = json.loads(body)
                if not isinstance(rooms, dict) or not all(isinstance(v, list) for v in rooms.values()):
                    raise ValueError("rooms are an object of lists")
                with state.lock:
                    state.rooms = rooms
                self.send_json(200, True)
            elif path == "/rules" and self.command == "POST":
                rules = json.loads(body)
                rules = rules if isinstance(rules, list) else [rules]
                if not all(isinstance(r, dict) for r in rules):
                    raise ValueError("a rule is an object")
                with state.lock:
                    state.rules.extend(rules)
                self.send_json(200, True)
            elif path == "/reset" and self.command == "POST":
                state.reset()
                self.send_json(200, True)
            else:
                self.send(404, b"no such route", "text/plain")
        except ValueError as e:
            self.send_json(400, {"error": str(e)})


def serve(state_path):
    servers = []
    ports = {}
    for role in ("service", "control"):
        servers.append(standin.Server(Handler, role))
        ports[role] = servers[-1].port
    standin.serve_until_stopped(state_path, servers, ports, LIFETIME)


if __name__ == "__main__":
    sys.exit(standin.main(__file__, serve, lambda state: os.path.splitext(state)[0] + ".log"))
