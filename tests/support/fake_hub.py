#!/usr/bin/env python3
"""A stand-in for the Hugging Face Hub on loopback, for the download tests.

Serves `GET /<owner>/<name>/resolve/main/<path>` from a directory tree
`<root>/<owner>/<name>/<path>`, the way the Hub answers:

- every answer names the repository's commit in `X-Repo-Commit`;
- a small file is served directly, with its git blob SHA-1 as `ETag`;
- a large file (`--large` bytes or more) is answered with a 302 to a second
  "CDN" port, with `X-Linked-Etag` (its SHA-256) and `X-Linked-Size`; the CDN
  serves the bytes with the SHA-256 as `ETag`;
- an unknown repository or file is a 404 with `X-Error-Code`
  (`RepoNotFound`, `EntryNotFound`); a gated repository answers 401 with
  `X-Error-Code: GatedRepo` unless the request carries the right token.

A JSON settings file (`--config`) may add:
- "gated": {"owner/name": "token"}
- "redirects": {"old/name": "<location prefix>"}: a 307 whose Location is the
  prefix followed by the file's path ("/owner/name/resolve/main/" for a
  same-host relative redirect)
- "faults": {"owner/name/path": {"kind": "cut" | "reset" | "stall" | "whole", "times": 1,
  "wait": seconds}}: the body stops half-way (closed, reset, or silent) or comes whole, after
  `wait` seconds (none unless given), `times` times; a list of such faults is taken in turn, one
  request after another in the order they come
- "etag": {"owner/name/path": "text"}: a different ETag to send
- "echo": ["owner/name"]: a 401 whose `X-Error-Code` echoes the request's
  Authorization header as it came, percent-encoded and in base64, as a
  misconfigured gateway might
- "trickle": {"owner/name": seconds}: the answer's head goes out one byte at a
  time, that many seconds apart, so it never ends within a test
Each request is logged as one JSON line in `--log`: port ("hub" or "cdn"),
path, and whether an Authorization header came.

Prints "<hub port> <cdn port>" on its first line once both listen (port 0 picks free ports).
Standard library only.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

COMMIT = "0123456789abcdef0123456789abcdef01234567"


class Hub:
    def __init__(self, root, config, log_path, large):
        self.root = root
        self.config = config
        self.log_path = log_path
        self.large = large
        self.lock = threading.Lock()
        self.cdn_port = 0
        self.hashes = {}

    def log(self, port, path, authorized):
        with self.lock, open(self.log_path, "a") as log:
            log.write(json.dumps({"port": port, "path": path, "authorization": authorized}) + "\n")

    def take_fault(self, key):
        """The damage of this request's body (None for a whole one), once its wait is over."""
        with self.lock:
            faults = self.config.get("faults", {}).get(key) or []
            if isinstance(faults, dict):
                faults = [faults]
            fault = next((f for f in faults if f.get("times", 1) > 0), None)
            if fault is None:
                return None
            fault["times"] = fault.get("times", 1) - 1
        time.sleep(fault.get("wait", 0))
        return None if fault["kind"] == "whole" else fault["kind"]

    def digests(self, full):
        """The file's size, SHA-256 and git blob SHA-1, computed once per version."""
        st = os.stat(full)
        key = (full, st.st_size, st.st_mtime_ns)
        with self.lock:
            known = self.hashes.get(key)
        if known:
            return known
        sha256, sha1 = hashlib.sha256(), hashlib.sha1(b"blob %d\0" % st.st_size)
        with open(full, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                sha256.update(block)
                sha1.update(block)
        known = (st.st_size, sha256.hexdigest(), sha1.hexdigest())
        with self.lock:
            self.hashes[key] = known
        return known

    def file_path(self, repo, path):
        full = os.path.realpath(os.path.join(self.root, repo, path))
        base = os.path.realpath(os.path.join(self.root, repo))
        if not full.startswith(base + os.sep) or not os.path.isfile(full):
            return None
        return full


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hub = None
    port_name = "hub"

    def log_message(self, *args):
        pass

    def send_plain(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_body(self, full, size, headers, fault):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(full, "rb") as f:
            if fault is None:
                sent = 0
                while sent < size:
                    sent += os.sendfile(self.connection.fileno(), f.fileno(), sent, size - sent)
                return
            self.wfile.write(f.read(size // 2))
        self.wfile.flush()
        if fault == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif fault == "stall":
            time.sleep(30)
        self.close_connection = True
        self.connection.close()

    def do_GET(self):
        hub = self.hub
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        auth = self.headers.get("Authorization")
        hub.log(self.port_name, self.path, auth is not None)
        if self.port_name == "cdn":
            return self.serve_cdn(path)
        parts = path.lstrip("/").split("/", 4)
        if len(parts) < 5 or parts[2] != "resolve" or parts[3] != "main":
            return self.send_plain(404, [("X-Error-Code", "EntryNotFound")])
        repo, file = parts[0] + "/" + parts[1], parts[4]
        prefix = hub.config.get("redirects", {}).get(repo)
        if prefix:
            target = prefix + urllib.parse.quote(file)
            return self.send_plain(307, [("Location", target), ("X-Repo-Commit", COMMIT)])
        if not os.path.isdir(os.path.join(hub.root, repo)):
            return self.send_plain(404, [("X-Error-Code", "RepoNotFound")], b"Repository not found")
        if repo in hub.config.get("echo", []):
            echoed = auth or ""
            code = "%s %s %s" % (echoed, urllib.parse.quote(echoed, safe=""),
                                 base64.b64encode(echoed.encode()).decode())
            return self.send_plain(401, [("X-Error-Code", code)], b"Unauthorized")
        pause = hub.config.get("trickle", {}).get(repo)
        if pause is not None:
            return self.trickle_head(pause)
        token = hub.config.get("gated", {}).get(repo)
        if token is not None and auth != "Bearer " + token:
            return self.send_plain(401, [("X-Error-Code", "GatedRepo")], b"Access restricted")
        full = hub.file_path(repo, file)
        if full is None:
            return self.send_plain(404, [("X-Error-Code", "EntryNotFound"), ("X-Repo-Commit", COMMIT)],
                                   b"Entry not found")
        size, sha256, sha1 = hub.digests(full)
        key = repo + "/" + file
        etag = hub.config.get("etag", {}).get(key)
        if size >= hub.large:
            location = "http://127.0.0.1:%d/cdn/%s?repo=%s&file=%s" % (
                hub.cdn_port, sha256, urllib.parse.quote(repo, safe=""), urllib.parse.quote(file, safe=""))
            return self.send_plain(302, [("Location", location), ("X-Repo-Commit", COMMIT),
                                         ("X-Linked-Etag", '"%s"' % (etag or sha256)),
                                         ("X-Linked-Size", str(size)), ("ETag", '"redirect"')])
        headers = [("X-Repo-Commit", COMMIT), ("ETag", '"%s"' % (etag or sha1))]
        self.send_body(full, size, headers, hub.take_fault(key))

    def trickle_head(self, pause):
        head = "HTTP/1.1 200 OK\r\nX-Repo-Commit: %s\r\n" % COMMIT + "X-Pad: " + "p" * 4096
        try:
            for byte in head.encode():
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def serve_cdn(self, path):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        repo, file = query.get("repo", [""])[0], query.get("file", [""])[0]
        full = self.hub.file_path(repo, file)
        if full is None:
            return self.send_plain(404, [])
        size, sha256, _ = self.hub.digests(full)
        self.send_body(full, size, [("ETag", '"%s"' % sha256)], self.hub.take_fault(repo + "/" + file))


def serve(hub, port_name, port):
    handler = type("Bound" + port_name, (Handler,), {"hub": hub, "port_name": port_name})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--config")
    parser.add_argument("--log", required=True)
    parser.add_argument("--large", type=int, default=1024)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    hub = Hub(args.root, config, args.log, args.large)
    hub.cdn_port = serve(hub, "cdn", 0)
    hub_port = serve(hub, "hub", args.port)
    print("%d %d" % (hub_port, hub.cdn_port), flush=True)
    # Runs until killed, or until its standard input closes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
