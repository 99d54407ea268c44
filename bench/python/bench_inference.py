"""Inference from Python against the same requests run by the engine from C++.

Prints, in one run (HOME is a scratch directory on tmpfs when /dev/shm exists):
  - infer(): the tiny local model written by tools/tiny_model, max_tokens 0 (the prompt is
    read and no token is generated), median per call from Python against
    bench_inference_road from C++; the difference is the Python-side cost per call
    (target: under 20 us). The same for a whole answer from a small server on loopback (this
    file run with --serve-whole, TCP_NODELAY set), whose time varies less than a local
    prefill on a busy machine;
  - infer_stream(): 10,000 text deltas from the fake provider on loopback to a no-op callback,
    against the C++ consumer of the same stream; events per second on each side and the
    Python cost per event, (Python time - C++ time) / events (target: under 5 us).
The machine may be shared: medians of several runs are printed with their minimum.

Usage: /usr/bin/python3 bench/python/bench_inference.py [build_dir]
"""
import http.server
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--serve-whole" else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
sys.path.insert(0, str(BUILD_DIR / "python"))
FAKE_PROVIDER = ROOT / "tests" / "support" / "fake_provider.py"
ROAD = BUILD_DIR / "bench" / "inference_road" / "bench_inference_road"

LOCAL_MODEL = "Qwen3-0.6B"
REMOTE_MODEL = "bench/stream:1"
WHOLE_MODEL = "bench/whole:1"
KEY_ENV = "KEL_BENCH_FAKE_KEY"
CALLS = 30
STREAM_RUNS = 5
DELTAS = 10_000


def stream_script():
    chunk = "".join(f"data: {json.dumps({'choices': [{'delta': {'content': f'{i} '}}]})}\n\n"
                    for i in range(DELTAS))
    return [{"status": 200, "headers": [["Content-Type", "text/event-stream"]],
             "chunks": [{"data": chunk + "data: [DONE]\n\n"}]}]


class WholeAnswer(http.server.BaseHTTPRequestHandler):
    """Answers every request with one chat completion, headers and body in one write."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = json.dumps({"choices": [{"message": {"content": "ok"}}]}).encode()
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        self.wfile.write(head + body)

    def log_message(self, *args):
        pass


def serve_whole():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WholeAnswer)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def start_server(command):
    server = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def start_provider(work, script):
    work.mkdir()
    (work / "script.json").write_text(json.dumps(script))
    return start_server([sys.executable, str(FAKE_PROVIDER), "--script", str(work / "script.json"),
                         "--log", os.devnull])


def remote_schema(model_id, port):
    return {"id": model_id, "name": model_id.split("/")[1], "provider": "bench", "family": "b",
            "capabilities": ["generate"], "context_length": 32768,
            "source": {"type": "remote_api", "endpoint": f"http://127.0.0.1:{port}/",
                       "api_key_env": KEY_ENV, "protocol": "open_ai_compat"}}


def road(*args):
    return json.loads(subprocess.check_output([str(ROAD), *map(str, args)], env=os.environ))


def python_infer_us(rt, model):
    rt.infer("Say hello.", model, 0)  # warm-up: loads a local model
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        rt.infer("Say hello.", model, 0)
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times), min(times)


def python_stream_us(rt):
    times, events = [], 0
    for _ in range(STREAM_RUNS):
        count = [0]

        def on_event(_event):
            count[0] += 1

        start = time.perf_counter()
        rt.infer_stream("Say hello.", on_event, REMOTE_MODEL)
        times.append((time.perf_counter() - start) * 1e6)
        events = count[0]
    return statistics.median(times), min(times), events


def compare_infer(rt, model, title):
    py_median, py_min = python_infer_us(rt, model)
    cpp = road("generate", model, 0, CALLS)
    print(f"infer() {title}, max_tokens 0, median of {CALLS} calls (min in brackets):")
    print(f"  Python {py_median:10.1f} us ({py_min:.1f})")
    print(f"  C++    {cpp['median_us']:10.1f} us ({cpp['min_us']:.1f})")
    print(f"  Python-side cost per call: {py_median - cpp['median_us']:.1f} us median, "
          f"{py_min - cpp['min_us']:.1f} us min (target: under 20 us)")


def compare_stream(rt):
    s_median, s_min, events = python_stream_us(rt)
    c = road("stream", REMOTE_MODEL, STREAM_RUNS)
    print(f"infer_stream() of {events} text deltas from the fake provider, median of "
          f"{STREAM_RUNS} runs (min in brackets):")
    print(f"  Python, no-op callback {s_median / 1000:8.1f} ms ({s_min / 1000:.1f}), "
          f"{events / s_median * 1e6:,.0f} events/s")
    print(f"  C++ consumer           {c['median_us'] / 1000:8.1f} ms "
          f"({c['min_us'] / 1000:.1f}), {c['events'] / c['median_us'] * 1e6:,.0f} events/s")
    print(f"  Python cost per event: {(s_median - c['median_us']) / events:.2f} us median, "
          f"{(s_min - c['min_us']) / events:.2f} us min (target: under 5 us)")


def main():
    shm = pathlib.Path("/dev/shm")
    with tempfile.TemporaryDirectory(prefix="kel-bench-inference-",
                                     dir=shm if shm.is_dir() else None) as scratch:
        home = pathlib.Path(scratch)
        os.environ["HOME"] = scratch
        os.environ[KEY_ENV] = "sk-bench"
        subprocess.run([str(BUILD_DIR / "tools" / "tiny_model" / "tiny_model"), "dense",
                        str(home / ".kel" / "models" / LOCAL_MODEL)], check=True)
        providers = [start_provider(home / "stream", stream_script()),
                     start_server([sys.executable, __file__, "--serve-whole"])]
        try:
            import kel_runtime

            for model_id, (_, port) in zip([REMOTE_MODEL, WHOLE_MODEL], providers):
                kel_runtime.KelRuntime().register_model(json.dumps(remote_schema(model_id, port)))
            rt = kel_runtime.KelRuntime()
            compare_infer(rt, LOCAL_MODEL, "on the tiny local model")
            compare_infer(rt, WHOLE_MODEL, "of a whole answer from a loopback server")
            compare_stream(rt)
        finally:
            for provider, _ in providers:
                provider.kill()
                provider.wait()


if __name__ == "__main__":
    sys.exit(serve_whole() if sys.argv[1:] == ["--serve-whole"] else main())
