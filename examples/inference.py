"""Inference from Python, on a local model and on a remote one.

Run it with the module on the path, after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/inference.py

Everything happens in a scratch HOME, so your own ~/.kel is neither read nor written:
1. tools/tiny_model writes a tiny Qwen3-shaped model as the local model "Qwen3-0.6B"; its
   weights are random, so its answers are noise text: the road is the point, not the words;
2. infer, infer_tracked and infer_stream run on it (the stream's events are printed as they
   arrive), and list_models shows it as downloaded;
3. a small OpenAI-compatible server on loopback answers one fixed reply, register_model adds
   it to the scratch models.json, and a new KelRuntime (which reads that file) calls infer on it.
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = ROOT / os.environ.get("KEL_BUILD_DIR", "build")
LOCAL_MODEL = "Qwen3-0.6B"


def show(title, value):
    print(f"\n== {title}")
    print(value)


class OpenAiCompatible(BaseHTTPRequestHandler):
    """Answers every chat completion with one fixed reply, as an OpenAI-compatible server does."""

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        reply = {"choices": [{"message": {"content": f"hello from {request['model']}"}}],
                 "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}
        body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def local_model_tour(kel_runtime, home):
    subprocess.run([str(BUILD_DIR / "tools" / "tiny_model" / "tiny_model"), "dense",
                    str(home / ".kel" / "models" / LOCAL_MODEL)], check=True)
    rt = kel_runtime.KelRuntime()
    show("infer (random weights: noise text)", repr(rt.infer("Say hello.", LOCAL_MODEL, 12)))
    show("infer_tracked", rt.infer_tracked("Say hello.", LOCAL_MODEL, 12))
    print("\n== infer_stream events")
    result = rt.infer_stream("Say hello.", lambda event: print("  event", event), LOCAL_MODEL, 8)
    show("infer_stream result", result)
    local = [(m["name"], m["downloaded"]) for m in json.loads(rt.list_models())]
    show("list_models (name, downloaded)", local)


def remote_model_tour(kel_runtime):
    server = ThreadingHTTPServer(("127.0.0.1", 0), OpenAiCompatible)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["EXAMPLE_API_KEY"] = "not-a-real-key"
    schema = {"id": "example/echo:1", "name": "echo", "provider": "example", "family": "echo",
              "capabilities": ["generate"], "context_length": 8192,
              "source": {"type": "remote_api", "protocol": "open_ai_compat",
                         "endpoint": f"http://127.0.0.1:{server.server_address[1]}/",
                         "api_key_env": "EXAMPLE_API_KEY"}}
    kel_runtime.KelRuntime().register_model(json.dumps(schema))
    rt = kel_runtime.KelRuntime()  # a new runtime reads the models.json just written
    show("infer on the registered remote model", rt.infer("Say hello.", "example/echo:1"))
    server.shutdown()


def main():
    with tempfile.TemporaryDirectory(prefix="kel-inference-example-") as scratch:
        home = pathlib.Path(scratch)
        os.environ["HOME"] = scratch  # read when a runtime first needs its inference engine
        import kel_runtime

        local_model_tour(kel_runtime, home)
        remote_model_tour(kel_runtime)


if __name__ == "__main__":
    sys.exit(main())
