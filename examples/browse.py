"""Browse scripts from Python: a headless Chromium driven by JSON scripts, on a page served here.

Run it with the module on the path (needs Debian's chromium):
    PYTHONPATH=build/python /usr/bin/python3 examples/browse.py
"""
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import kel_runtime

PAGE = b"""<!doctype html><title>Greeter</title>
<h1>Say hello</h1>
<input aria-label="Your name">
<button onclick="document.title = 'Hello, ' + document.querySelector('input').value">Greet</button>
"""


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def run(runtime, *operations):
    """One browse script; returns the data of each step, or raises on the first failed step."""
    steps = json.loads(runtime.browser_run(json.dumps({"operations": list(operations)})))["steps"]
    for step in steps:
        if step["status"] != "ok":
            raise RuntimeError(f"{step['op']} failed: {step['error']}")
    return [step["data"] for step in steps]


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]

    runtime = kel_runtime.KelRuntime()
    try:
        # The first call launches the browser; observe returns the summary a model would read.
        _, seen = run(runtime, {"op": "navigate", "url": url}, {"op": "observe"})
        print(seen["summary"])
        name_box = re.search(r'\[(el_\d+)\] text_input "Your name"', seen["summary"]).group(1)
        greet = re.search(r'\[(el_\d+)\] button "Greet"', seen["summary"]).group(1)

        # A later call: the element ids of that observe still resolve.
        run(runtime, {"op": "type", "element_id": name_box, "text": "Ada"},
            {"op": "click", "element_id": greet},
            {"op": "wait", "condition": "a11y_contains_text:Hello", "timeout_ms": 2000})
        print("title now:", run(runtime, {"op": "observe"})[0]["title"])
    finally:
        runtime.browser_close()
        server.shutdown()


if __name__ == "__main__":
    main()
