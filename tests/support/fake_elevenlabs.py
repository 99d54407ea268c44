#!/usr/bin/env python3
"""A loopback stand-in of the ElevenLabs text-to-speech and speech-to-text service.

Every request gets the same scripted answer (`--status`, `--body`, `--content-type`). Each
request is logged as one JSON line in `--log`: method, path, query, headers (in order), and
either the body text (a JSON request) or the multipart parts in order as [name, filename,
text] (a file part's text is its length as "<N bytes>"). Bodies are read in pieces and never
held whole, so a 100 MB upload costs the fake no memory. Prints the port on its first line once
it listens. Standard library only.
"""

import argparse
import json
import re
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE = 1 << 16
SMALL = 1 << 16


def read_body(rfile, length):
    """The body if small, else its length; read in pieces either way."""
    kept, left, total = bytearray(), length, 0
    while left:
        piece = rfile.read(min(PIECE, left))
        if not piece:
            break
        left -= len(piece)
        total += len(piece)
        if total <= SMALL:
            kept += piece
    return bytes(kept) if total <= SMALL else None, total


def parts_of(body, boundary, total):
    """[name, filename, text] per part; without the whole body, only the sizes are known."""
    if body is None:
        return [["<large body>", None, f"<{total} bytes>"]]
    parts = []
    for chunk in body.split(b"--" + boundary)[1:-1]:
        head, _, data = chunk.strip(b"\r\n").partition(b"\r\n\r\n")
        name = re.search(rb'name="([^"]*)"', head)
        filename = re.search(rb'filename="([^"]*)"', head)
        text = f"<{len(data)} bytes>" if filename else data.decode("utf-8", "replace")
        parts.append([name.group(1).decode() if name else None,
                      filename.group(1).decode("utf-8", "replace") if filename else None, text])
    return parts


def make_handler(args):
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):  # quiet
            pass

        def do_POST(self):
            body, total = read_body(self.rfile, int(self.headers.get("Content-Length") or 0))
            parsed = urllib.parse.urlsplit(self.path)
            line = {"method": self.command, "path": parsed.path, "query": parsed.query,
                    "headers": [[k, v] for k, v in self.headers.items()]}
            boundary = re.search(r"boundary=([^;]+)", self.headers.get("Content-Type", ""))
            if boundary:
                line["parts"] = parts_of(body, boundary.group(1).strip('"').encode(), total)
            else:
                line["body"] = (body or b"").decode("utf-8", "replace")
            if args.log:
                with log_lock, open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps(line) + "\n")
            answer = args.body.encode("latin-1" if args.latin1 else "utf-8")
            self.send_response_only(args.status)
            if args.content_type:
                self.send_header("Content-Type", args.content_type)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    parser.add_argument("--content-type", default="")
    parser.add_argument("--latin1", action="store_true", help="--body stands for raw bytes")
    parser.add_argument("--log")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
