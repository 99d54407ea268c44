"""Inference from Python, on a local model and on a remote one.

Run it from the checkout after `bash scripts/run-example.sh` (or any build into build/):
    /usr/bin/python3 examples/inference.py
It takes the module and tools/tiny_model from the build directory: KEL_BUILD_DIR when set, else
the build that the kel_runtime on PYTHONPATH comes from, else build/.

Everything happens in a scratch HOME, so your own ~/.kel is neither read nor written:
1. tools/tiny_model writes tiny Qwen3-shaped models as the local models "Qwen3-0.6B" and
   "Qwen3-Embedding-0.6B"; their weights are random, so answers are noise text and the scores
   and vectors mean nothing: the road is the point, not the words;
2. infer, infer_tracked and infer_stream run on the first (the stream's events are printed as
   they arrive), embed on the second and classify on the first; list_models shows both as
   downloaded, route_model says which model a prompt would go to and model_stats what the
   calls recorded;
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
LOCAL_MODEL = "Qwen3-0.6B"
EMBEDDING_MODEL = "Qwen3-Embedding-0.6B"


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


def import_kel_runtime():
    """The module and its build directory: KEL_BUILD_DIR's, else the one of the kel_runtime on
    the path, else build/ of this checkout."""
    chosen = os.environ.get("KEL_BUILD_DIR")
    if chosen:
        sys.path.insert(0, str(ROOT / chosen / "python"))
    try:
        import kel_runtime
    except ImportError:
        if not chosen:
            sys.path.insert(0, str(ROOT / "build" / "python"))
        try:
            import kel_runtime
        except ImportError:
            sys.exit(f"kel_runtime is not built in {ROOT / (chosen or 'build')}: run `bash "
                     "scripts/run-example.sh` first, or set KEL_BUILD_DIR (or "
                     "PYTHONPATH=<build>/python) to the build directory that holds it")
    # The module lives in <build>/python/, its tools in <build>/tools/.
    return kel_runtime, pathlib.Path(kel_runtime.__file__).resolve().parents[1]


def tiny_model_program(build_dir):
    program = build_dir / "tools" / "tiny_model" / "tiny_model"
    if not program.is_file():
        sys.exit(f"{program} is missing: build it with `KEL_BUILD_DIR={build_dir} "
                 "KEL_BUILD_TARGETS=tiny_model bash scripts/build.sh`, or set KEL_BUILD_DIR to "
                 "the build directory that holds tools/tiny_model")
    return program


def write_tiny_model(program, home, kind, name):
    subprocess.run([str(program), kind, str(home / ".kel" / "models" / name)], check=True)


def local_model_tour(kel_runtime, program, home):
    write_tiny_model(program, home, "dense", LOCAL_MODEL)
    write_tiny_model(program, home, "embedding", EMBEDDING_MODEL)
    rt = kel_runtime.KelRuntime()
    show("infer (random weights: noise text)", repr(rt.infer("Say hello.", LOCAL_MODEL, 12)))
    show("infer_tracked", rt.infer_tracked("Say hello.", LOCAL_MODEL, 12))
    print("\n== infer_stream events")
    result = rt.infer_stream("Say hello.", lambda event: print("  event", event), LOCAL_MODEL, 8)
    show("infer_stream result", result)
    vectors = json.loads(rt.embed(["a first text", "a second one"]))
    show("embed", f"{len(vectors)} vectors of {len(vectors[0])} numbers, starting {vectors[0][:3]}")
    show("classify", rt.classify("The invoice is overdue.", ["billing", "weather"], LOCAL_MODEL))
    local = [(m["name"], m["downloaded"]) for m in json.loads(rt.list_models())]
    show("list_models (name, downloaded)", local)
    show("route_model", rt.route_model("Compare two sorting algorithms step by step."))
    show("model_stats", rt.model_stats())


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
    kel_runtime, build_dir = import_kel_runtime()
    program = tiny_model_program(build_dir)
    with tempfile.TemporaryDirectory(prefix="kel-inference-example-") as scratch:
        home = pathlib.Path(scratch)
        os.environ["HOME"] = scratch  # read when a runtime first needs its inference engine
        local_model_tour(kel_runtime, program, home)
        remote_model_tour(kel_runtime)


if __name__ == "__main__":
    sys.exit(main())
