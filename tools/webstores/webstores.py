#!/usr/bin/env python3
"""Stand-in for the web services that the game library asks: the Steam store
(search and app details), the Steam Web API's store browse call, Steam's two
image hosts, the Microsoft Store search with its images, and SteamGridDB.

  webstores.py start --state FILE [--catalogue FILE]   start in the background;
                         returns once every port listens and FILE holds them
  webstores.py stop --state FILE                       stop the server FILE names
  webstores.py serve --state FILE [--catalogue FILE]   run in the foreground

FILE holds "key=value" lines: pid, control, and one port on 127.0.0.1 per
service: steamstore, steamapi, steamassets, steamart, msstore, sgdb. Each
service answers on its own port, so the request lines it records are exactly
what the shell sends to the real host.

Default answers come from a catalogue (fixtures/catalogue.json unless told
otherwise; image files are looked up beside it):
  steamstore  GET /api/storesearch/?term=T&l=english&cc=US   apps whose title
              key holds the key of T; GET /api/appdetails?appids=N&l=german
  steamapi    GET /IStoreBrowseService/GetItems/v1/?input_json=J   the ids of J
  steamassets GET /store_item_assets/steam/apps/N/library_600x900.jpg and
              .../library_hero.jpg (the app's "assets"; a query is ignored)
  steamart    GET /steam/apps/N/library_600x900.jpg, .../library_hero.jpg ("cdn")
  msstore     GET /v9.0/search?query=T&market=US&locale=en-us&deviceFamily=
              Windows.Desktop; the image addresses it hands out point at
              /images/<file> on the same port
  sgdb        GET /api/v2/search/autocomplete/T, /api/v2/grids/game/N?...,
              /api/v2/heroes/game/N?... with "Authorization: Bearer <sgdbKey>"
              (else 401); images at /img/<file>
Anything else answers 404.

The control port (plain JSON over HTTP):
  GET /requests[?service=S]   every recorded request, oldest first: {"service",
                              "line" (the request line as sent), "method",
                              "target", "path", "query" {name: first value,
                              decoded}, "headers" [[name, value], ...]}
  DELETE /requests            forget the recorded requests
  POST /rules                 one rule or a list of rules (below), tried
                              newest first before the catalogue
  DELETE /rules               forget the rules
  PUT /catalogue              replace the catalogue with the body
  POST /reset                 rules, requests and catalogue as at the start

A rule: {"service": S, "path": exact path | "prefix": path prefix,
         "query": {name: value} (each must equal the decoded value),
         "times": N (answers N requests, then is dropped),
         "status": 200, "headers": {name: value},
         one body: "json": value | "text": str | "base64": str | "file": name |
                   "image": {"format": "jpeg"|"png"|"webp"|"other", "size": N} |
                   "garbage": N (N seeded random bytes),
         "padTo": N (blanks appended up to N bytes: still valid JSON),
         "delayMs": N (wait before answering),
         "stallMs": N (send the head and half the body, wait, close),
         "close": true (close the connection without an answer)}
"""

import base64
import json
import os
import random
import re
import sys
import time
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import standin  # noqa: E402

SERVICES = ["steamstore", "steamapi", "steamassets", "steamart", "msstore", "sgdb"]
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CATALOGUE = os.path.join(HERE, "fixtures", "catalogue.json")
LIFETIME = 30 * 60  # the server ends itself when nobody stops it


def title_key(text):
    return "".join(c.lower() for c in text if c.isascii() and c.isalnum())


class State(standin.Record):
    def __init__(self, catalogue_path):
        super().__init__()
        self.catalogue_path = catalogue_path
        self.folder = os.path.dirname(os.path.abspath(catalogue_path))
        self.ports = {}
        self.reset()

    def reset(self):
        with open(self.catalogue_path, "rb") as f:
            catalogue = json.load(f)
        with self.lock:
            self.catalogue = catalogue
            self.rules = []
            self.requests = []

    def take_rule(self, service, path, query):
        return self.take_matching_rule(lambda rule: rule.get("service") == service
                                 and rule.get("path", path) == path
                                 and path.startswith(rule.get("prefix", ""))
                                 and all(query.get(k) == v for k, v in rule.get("query", {}).items()))

    def file_bytes(self, name):
        # Only plain names of the catalogue's folder.
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name or "") or ".." in name:
            return None
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except OSError:
            return None


state = None


def synthetic_image(fmt, size):
    """Bytes that pass the shell's format tests, padded to size."""
    if fmt == "jpeg":
        head, tail = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", b"\xff\xd9"
    elif fmt == "png":
        head, tail = b"\x89PNG\r\n\x1a\n", b""
    elif fmt == "webp":
        head, tail = b"RIFF" + (max(size - 8, 0)).to_bytes(4, "little") + b"WEBPVP8 ", b""
    else:
        head, tail = b"GIF89a", b""
    if size <= len(head):
        return head[:size]
    pad = size - len(head) - len(tail)
    if pad < 0:
        return head + tail[: size - len(head)]
    return head + b"\x00" * pad + tail


class Handler(standin.Handler):
    server_version = "webstores"
    max_body = 16 * 1024 * 1024

    do_HEAD = standin.Handler.do_any

    # ------------------------------------------------------------ services

    def service(self, body):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        service = self.server.role
        state.record({
            "service": service,
            "line": self.requestline,
            "method": self.command,
            "target": self.path,
            "path": url.path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
        })
        rule = state.take_rule(service, url.path, query)
        if rule is not None:
            self.answer_rule(rule)
            return
        handler = getattr(self, "svc_" + service)
        handler(url.path, query)

    def answer_rule(self, rule):
        if self.delay_or_close(rule):
            return
        content_type = None
        if "json" in rule:
            body, content_type = json.dumps(rule["json"]).encode(), "application/json"
        elif "text" in rule:
            body = rule["text"].encode()
        elif "base64" in rule:
            body = base64.b64decode(rule["base64"])
        elif "file" in rule:
            body = state.file_bytes(rule["file"]) or b""
        elif "image" in rule:
            fmt = rule["image"].get("format", "jpeg")
            body = synthetic_image(fmt, int(rule["image"].get("size", 6000)))
            content_type = {"jpeg": "image/jpeg", "png": "image/png", "webp": "image/webp"}.get(fmt, "image/gif")
        elif "garbage" in rule:
            rnd = random.Random(int(rule["garbage"]))
            body = rnd.randbytes(int(rule["garbage"]))
        else:
            body = b""
        if len(body) < int(rule.get("padTo", 0)):
            body += b" " * (int(rule["padTo"]) - len(body))
        status = int(rule.get("status", 200))
        headers = dict(rule.get("headers", {}))
        if rule.get("stallMs"):
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(rule["stallMs"] / 1000.0)
            self.close_connection = True
            return
        self.send(status, body, headers.pop("Content-Type", content_type), headers)

    def send_image(self, name):
        data = state.file_bytes(name) if name else None
        if data is None:
            self.send(404, b"no such image", "text/plain")
            return
        kind = "image/png" if name.endswith(".png") else "image/webp" if name.endswith(".webp") else "image/jpeg"
        self.send(200, data, kind)

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def steam_app(self, app_id):
        for app in state.catalogue.get("steam", []):
            if str(app.get("id")) == app_id:
                return app
        return None

    def svc_steamstore(self, path, query):
        if path == "/api/storesearch/":
            key = title_key(query.get("term", ""))
            items = [{"type": "app", "name": a["name"], "id": a["id"],
                      "tiny_image": "%s/steam/apps/%d/capsule_231x87.jpg" % (self.base(), a["id"]),
                      "metascore": "", "platforms": {"windows": True, "mac": False, "linux": False}}
                     for a in state.catalogue.get("steam", []) if key and key in title_key(a["name"])]
            self.send_json(200, {"total": len(items), "items": items})
        elif path == "/api/appdetails":
            app_id = query.get("appids", "")
            app = self.steam_app(app_id)
            if app is None:
                self.send_json(200, {app_id: {"success": False}})
                return
            data = {"type": "game" if app.get("type", 0) == 0 else "dlc", "name": app["name"],
                    "steam_appid": app["id"], "short_description": app.get("short", ""),
                    "release_date": {"coming_soon": False, "date": app.get("releaseDate", "")},
                    "genres": [{"id": str(i + 1), "description": g} for i, g in enumerate(app.get("genres", []))]}
            if "developers" in app:
                data["developers"] = app["developers"]
            self.send_json(200, {app_id: {"success": True, "data": data}})
        else:
            self.send(404, b"no such route", "text/plain")

    def svc_steamapi(self, path, query):
        if path != "/IStoreBrowseService/GetItems/v1/":
            self.send(404, b"no such route", "text/plain")
            return
        try:
            request = json.loads(query.get("input_json", ""))
            ids = [int(i["appid"]) for i in request["ids"]]
        except (ValueError, KeyError, TypeError):
            self.send_json(400, {"error": "bad input_json"})
            return
        items = []
        for app_id in ids:
            app = self.steam_app(str(app_id))
            if app is None:
                continue  # the service leaves unknown apps out
            item = {"item_type": 0, "id": app["id"], "success": 1, "visible": True, "name": app["name"],
                    "appid": app["id"], "type": app.get("type", 0),
                    "assets": {"asset_url_format": "steam/apps/%d/${FILENAME}?t=1700000000" % app["id"]}}
            if app.get("parent"):
                item["related_items"] = {"parent_appid": app["parent"]}
            if "cover" in app.get("assets", {}):
                item["assets"]["library_capsule"] = "library_600x900.jpg"
            if "hero" in app.get("assets", {}):
                item["assets"]["library_hero"] = "library_hero.jpg"
            items.append(item)
        self.send_json(200, {"response": {"store_items": items}})

    def steam_art(self, path, prefix, table):
        m = re.fullmatch(re.escape(prefix) + r"(\d+)/(library_600x900|library_hero)\.jpg", path)
        app = self.steam_app(m.group(1)) if m else None
        which = "cover" if m and m.group(2) == "library_600x900" else "hero"
        self.send_image(app.get(table, {}).get(which) if app else None)

    def svc_steamassets(self, path, query):
        self.steam_art(path, "/store_item_assets/steam/apps/", "assets")

    def svc_steamart(self, path, query):
        self.steam_art(path, "/steam/apps/", "cdn")

    def svc_msstore(self, path, query):
        if path.startswith("/images/"):
            self.send_image(path[len("/images/"):])
            return
        if path != "/v9.0/search":
            self.send(404, b"no such route", "text/plain")
            return
        key = title_key(query.get("query", ""))
        results = []
        for entry in state.catalogue.get("msstore", []):
            if not key or key not in title_key(entry["title"]):
                continue
            images = [{"ImageType": i["type"], "Url": "%s/images/%s" % (self.base(), i["file"]),
                       "Width": 600, "Height": 900} for i in entry.get("images", [])]
            results.append({"Title": entry["title"], "Type": "Game", "Images": images})
        self.send_json(200, {"Payload": {"SearchResults": results, "TotalItems": len(results)}})

    def svc_sgdb(self, path, query):
        if path.startswith("/img/"):
            self.send_image(path[len("/img/"):])
            return
        if self.headers.get("Authorization") != "Bearer " + state.catalogue.get("sgdbKey", ""):
            self.send_json(401, {"success": False, "errors": ["Invalid or missing API key"]})
            return
        games = state.catalogue.get("sgdb", [])
        if path.startswith("/api/v2/search/autocomplete/"):
            key = title_key(unquote(path[len("/api/v2/search/autocomplete/"):]))
            data = [{"id": g["id"], "name": g["name"], "types": ["steam"], "verified": True}
                    for g in games if key and key in title_key(g["name"])]
            self.send_json(200, {"success": True, "data": data})
            return
        m = re.fullmatch(r"/api/v2/(grids|heroes)/game/(\d+)", path)
        game = next((g for g in games if m and str(g["id"]) == m.group(2)), None)
        if game is None:
            self.send_json(404, {"success": False, "errors": ["Game not found"]})
            return
        limit = int(query.get("limit", "50") or "50")
        files = game.get(m.group(1), [])[:limit]
        data = [{"id": i + 1, "score": 0, "style": "alternate", "nsfw": False, "humor": False,
                 "url": "%s/img/%s" % (self.base(), f), "thumb": "%s/img/%s" % (self.base(), f)}
                for i, f in enumerate(files)]
        self.send_json(200, {"success": True, "page": 0, "total": len(data), "limit": limit, "data": data})

    # ------------------------------------------------------------ control

    def control(self, body):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        try:
            if url.path == "/requests" and self.command == "GET":
                with state.lock:
                    out = [r for r in state.requests if r["service"] == query.get("service", r["service"])]
                self.send_json(200, out)
            elif url.path == "/requests" and self.command == "DELETE":
                with state.lock:
                    state.requests = []
                self.send_json(200, True)
            elif url.path == "/rules" and self.command == "POST":
                rules = json.loads(body)
                rules = rules if isinstance(rules, list) else [rules]
                for r in rules:
                    if not isinstance(r, dict) or r.get("service") not in SERVICES:
                        raise ValueError("a rule needs a known service")
                with state.lock:
                    state.rules.extend(rules)
                self.send_json(200, True)
            elif url.path == "/rules" and self.command == "DELETE":
                with state.lock:
                    state.rules = []
                self.send_json(200, True)
            elif url.path == "/catalogue" and self.command == "PUT":
                catalogue = json.loads(body)
                if not isinstance(catalogue, dict):
                    raise ValueError("the catalogue is an object")
                with state.lock:
                    state.catalogue = catalogue
                self.send_json(200, True)
            elif url.path == "/reset" and self.command == "POST":
                state.reset()
                self.send_json(200, True)
            elif url.path == "/ports":
                self.send_json(200, state.ports)
            else:
                self.send(404, b"no such route", "text/plain")
        except ValueError as e:
            self.send_json(400, {"error": str(e)})


def serve(state_path, catalogue):
    global state
    state = State(catalogue)
    servers = []
    values = {}
    for name in ["control"] + SERVICES:
        servers.append(standin.Server(Handler, name))
        values[name] = servers[-1].port
        if name != "control":
            state.ports[name] = servers[-1].port
    standin.serve_until_stopped(state_path, servers, values, LIFETIME)


def main():
    return standin.main(__file__, serve, lambda state: os.path.splitext(state)[0] + ".log",
                        {"--catalogue": DEFAULT_CATALOGUE})


if __name__ == "__main__":
    sys.exit(main())
