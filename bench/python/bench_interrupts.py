"""How soon Ctrl-C ends infer_stream, measured as a user sees it.

Each run is a child interpreter streaming 60 text chunks, one every 20 ms, from the fake provider
on loopback to an on_event that records them; SIGINT is sent 0.35 s after the first event, and
the time is taken from the signal to the child's line saying that infer_stream raised
KeyboardInterrupt. Prints, for 10 runs with a quick callback and 3 with a callback that sleeps
in every call, how many runs were ended by the signal (a run that ignores it streams on to its
end and says so) and the latency of each. Target: every run ended, within 100 ms.

Usage: /usr/bin/python3 bench/python/bench_interrupts.py [build_dir]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
FAKE_PROVIDER = ROOT / "tests" / "support" / "fake_provider.py"
sys.path.insert(0, str(ROOT / "tests" / "python"))

from interrupt_support import STREAM_SCRIPT, run_until_interrupted  # noqa: E402

MODEL = "bench/stream:1"
KEY_ENV = "KEL_BENCH_FAKE_KEY"
CHUNKS = 60
CHUNK_DELAY = 0.02
SIGNAL_AFTER = 0.35
GIVE_UP = 3


def stream_script():
    chunk = f"data: {json.dumps({'choices': [{'delta': {'content': 'x'}}]})}\n\n"
    return [{"status": 200, "headers": [["Content-Type", "text/event-stream"]],
             "chunks": [{"data": chunk, "delay": CHUNK_DELAY}] * CHUNKS
             + [{"data": "data: [DONE]\n\n"}]}]


def one_run(child, callback, env):
    """Seconds from SIGINT to "interrupted", or None when the stream ran on (to its end, or for
    GIVE_UP seconds, after which the child is killed)."""
    first, _, elapsed, _ = run_until_interrupted(BUILD_DIR, child, callback, MODEL,
                                                 wait=SIGNAL_AFTER, timeout=GIVE_UP, env=env,
                                                 stderr=subprocess.DEVNULL)
    assert first == "calling\n"
    return elapsed


def report(name, latencies):
    ended = [t for t in latencies if t is not None]
    shown = ", ".join("streamed on" if t is None else f"{t * 1000:.0f}" for t in latencies)
    print(f"{name}: {len(ended)} of {len(latencies)} runs ended by SIGINT; latency ms: {shown}")
    if ended:
        print(f"  worst {max(ended) * 1000:.0f} ms")


def main():
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as work:
        work = pathlib.Path(work)
        home = work / "home"
        (home / ".kel").mkdir(parents=True)
        (work / "script.json").write_text(json.dumps(stream_script()))
        provider = subprocess.Popen([sys.executable, str(FAKE_PROVIDER), "--script",
                                     str(work / "script.json"), "--log", os.devnull],
                                    stdout=subprocess.PIPE, text=True)
        try:
            port = int(provider.stdout.readline())
            schema = {"id": MODEL, "name": "bench-stream", "provider": "fake", "family": "f",
                      "capabilities": ["generate"], "context_length": 32768,
                      "source": {"type": "remote_api", "endpoint": f"http://127.0.0.1:{port}/",
                                 "api_key_env": KEY_ENV, "protocol": "open_ai_compat"}}
            (home / ".kel" / "models.json").write_text(json.dumps([schema]))
            env = dict(os.environ, HOME=str(home), **{KEY_ENV: "sk-bench"})
            child = work / "child.py"
            child.write_text(STREAM_SCRIPT)
            report("quick on_event", [one_run(child, "quick", env) for _ in range(10)])
            report("sleeping on_event", [one_run(child, "sleeping", env) for _ in range(3)])
        finally:
            provider.kill()
            provider.wait()


if __name__ == "__main__":
    main()
