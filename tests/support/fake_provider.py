#!/usr/bin/env python3
"""A scripted model provider on loopback, for faults a real peer cannot produce on demand.

Every request is answered by the next entry of a JSON script (`--script`); the last entry
answers every request after it. An entry holds:

- "status" (default 200) and "headers" (a list of [name, value] pairs, sent in order);
- "body": the whole body, sent with its Content-Length; or
- "chunks": a list of {"data": text, "delay": seconds} written one by one, each flushed, with
  the connection closed after the last (no Content-Length): a text may be split at any byte,
  inside a character or inside "\\r\\n";
- "declared_length": with "chunks", a Content-Length larger than what is sent, so the body is
  cut when the connection closes;
- "endless": with "chunks", a text written again and again after them until the client stops
  reading (a looping proxy, a server that ignores its token limit); with "numbered", each copy
  has every "{n}" in it replaced by the copy's number (0, 1, 2, ...); "endless_limit" ends the
  writing after about that many bytes, so that a client that never stops reading fails its test
  instead of hanging it;
- "stall": seconds of silence after the chunks before the connection closes;
- "chunked": with "chunks", the body goes in HTTP chunked coding, one coded chunk per write,
  with the connection kept alive; its last chunk follows the stall, so with one the body stays
  unfinished while the connection is open;
- "reset": end with a TCP reset (SO_LINGER 0) instead of a clean close;
- "latin1": the chunk texts stand for raw bytes (each character one byte), so a test can split
  a UTF-8 character between two writes;
- "echo": the body is the request as logged (see below), as a JSON text, percent-encoded and in
  base64, inside an error object, as a gateway or a debug proxy might answer;
- "hold": seconds of silence before anything of the answer is sent (a head that never comes);
- "huge": a body of that many bytes, declared in Content-Length and written in pieces until the
  client stops reading; the bytes written go to `<log>.sent`, one number per reply;
- "forward": the address of a real peer (llama.cpp's server): the request goes on to it with its
  path, body and headers, and its whole answer comes back, status included, so that a test sees
  what the peer was sent.

Each request is logged as one JSON line in `--log`: method, path, query, headers (in order) and
body. Prints the port on its first line once it listens (port 0 picks a free one). Standard
library only.
"""

import argparse
import base64
import itertools
import json
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, entries):
        self._entries = entries or [{"status": 200, "body": "{}"}]
        self._next = 0
        self._lock = threading.Lock()

    def take(self):
        with self._lock:
            entry = self._entries[min(self._next, len(self._entries) - 1)]
            self._next += 1
            return entry


def make_handler(script, log_path):
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in separate writes: without TCP_NODELAY the body would
        # wait for the client's delayed acknowledgement (about 40 ms per reply).
        disable_nagle_algorithm = True

        def log_message(self, *args):  # quiet
            pass

        def do_POST(self):
            self._answer()

        def do_GET(self):
            self._answer()

        def _record(self, body):
            parsed = urllib.parse.urlsplit(self.path)
            self.logged = line = {
                "method": self.command,
                "path": parsed.path,
                "query": parsed.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            with log_lock, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(line) + "\n")

        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            self._record(self.rfile.read(length) if length else b"")
            entry = script.take()
            time.sleep(entry.get("hold", 0))
            if "forward" in entry:
                entry = self._forwarded(entry["forward"])
            if "huge" in entry:
                return self._send_huge(entry)
            if entry.get("echo"):
                echoed = json.dumps(self.logged)
                entry = dict(entry, body=json.dumps({"error": {
                    "request": echoed, "quoted": urllib.parse.quote(echoed, safe=""),
                    "base64": base64.b64encode(echoed.encode()).decode()}}))
            self.send_response_only(entry.get("status", 200))
            for name, value in entry.get("headers", []):
                self.send_header(name, value)
            if "chunks" not in entry:
                body = entry.get("body", "").encode("utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                return
            if "declared_length" in entry:
                self.send_header("Content-Length", str(entry["declared_length"]))
            if entry.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            try:
                for chunk in entry["chunks"]:
                    time.sleep(chunk.get("delay", 0))
                    encoding = "latin-1" if entry.get("latin1") else "utf-8"
                    self._write(entry, chunk["data"].encode(encoding))
                if "endless" in entry:
                    self._write_endlessly(entry)
                time.sleep(entry.get("stall", 0))
                if entry.get("chunked"):
                    self._write(entry, b"")
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            if entry.get("reset"):
                # With lingering off, the last close sends a reset instead of a FIN; the file
                # objects hold the socket open, so they go first.
                self.connection.setsockopt(
                    socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.wfile.close()
                self.rfile.close()
                self.connection.close()

        def _write(self, entry, data):
            """One write of the body, in chunked coding when the entry asks for it (an empty one
            is the last chunk)."""
            if entry.get("chunked"):
                data = b"%x\r\n%s\r\n" % (len(data), data)
            self.wfile.write(data)
            self.wfile.flush()

        def _write_endlessly(self, entry):
            text, limit = entry["endless"], entry.get("endless_limit")
            if not entry.get("numbered"):
                again = text.encode("utf-8")
                while limit is None or limit > 0:
                    self._write(entry, again)
                    limit = None if limit is None else limit - len(again)
                return
            copies = 256  # a write of many short copies, not a write each
            for first in itertools.count(0, copies):
                data = "".join(text.replace("{n}", str(n))
                               for n in range(first, first + copies)).encode("utf-8")
                self._write(entry, data)
                if limit is not None:
                    limit -= len(data)
                    if limit <= 0:
                        return

        def _forwarded(self, address):
            """The peer's answer to this request, as an entry of the script."""
            passed = {k: v for k, v in self.headers.items()
                      if k.lower() in ("authorization", "content-type", "x-api-key")}
            request = urllib.request.Request(
                address.rstrip("/") + self.path, data=self.logged["body"].encode("utf-8"),
                headers=passed, method=self.command)
            try:
                with urllib.request.urlopen(request, timeout=300) as reply:
                    status, body, kind = reply.status, reply.read(), reply.headers.get_content_type()
            except urllib.error.HTTPError as error:
                status, body, kind = error.code, error.read(), error.headers.get_content_type()
            return {"status": status, "headers": [["Content-Type", kind]],
                    "body": body.decode("utf-8", "replace")}

        def _send_huge(self, entry):
            self.send_response_only(entry.get("status", 200))
            self.send_header("Content-Length", str(entry["huge"]))
            self.end_headers()
            piece = b"x" * (1 << 16)
            sent = 0
            try:
                while sent < entry["huge"]:
                    self.wfile.write(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            with log_lock, open(str(log_path) + ".sent", "a", encoding="utf-8") as log:
                log.write(f"{sent}\n")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = Script(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(script, args.log))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
