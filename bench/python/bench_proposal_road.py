"""Proposal road from Python: execute_proposal against a plain-Python loop doing the same work.

Prints, in one run:
  - import time of kel_runtime (fresh interpreter, best of 5; target < 20 ms)
  - KelRuntime() construction time (best and mean of 2,000; target < 1 ms)
  - a 1,000-action state proposal through execute_proposal (JSON text in, JSON text out)
    against a plain-Python loop over a dict doing the same work (parse the proposal, write
    each value, keep a change log and events, write the result as JSON); the ratio is
    Python time / runtime time (target: at least 10).

Usage: /usr/bin/python3 bench/python/bench_proposal_road.py [build_dir]
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
MODULE_DIR = BUILD_DIR / "python"
sys.path.insert(0, str(MODULE_DIR))

ACTIONS = 1000
REPEATS = 30


def import_time_ms():
    probe = ("import time; t = time.perf_counter(); import kel_runtime; "
             "print((time.perf_counter() - t) * 1000)")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    runs = [float(subprocess.check_output([sys.executable, "-c", probe], env=env)) for _ in range(5)]
    return min(runs)


def construction_times_us(kel, count=2000):
    times = []
    for _ in range(count):
        t = time.perf_counter()
        kel.KelRuntime()
        times.append((time.perf_counter() - t) * 1e6)
    return min(times), statistics.mean(times)


def state_proposal():
    actions = [{"id": f"w{i}", "type": "state_write", "parameters": {"key": f"k{i}", "value": {"n": i}}}
               for i in range(ACTIONS)]
    return json.dumps({"id": "bench", "actions": actions})


def plain_python_run(text):
    """What execute_proposal does for a state proposal, as a straightforward Python loop."""
    proposal = json.loads(text)
    state, change_log, events, results = {}, [], [], []
    events.append({"kind": "proposal_received", "proposal_id": proposal["id"], "ts": time.time()})
    snapshot = dict(state)
    for action in proposal["actions"]:
        params = action["parameters"]
        key = params.get("key")
        if not isinstance(key, str):
            results.append({"action_id": action["id"], "status": "rejected"})
            continue
        events.append({"kind": "action_validated", "action_id": action["id"], "ts": time.time()})
        start = time.perf_counter()
        old = state.get(key)
        state[key] = params.get("value")
        change_log.append({"key": key, "old": old, "new": params.get("value"), "source": action["id"],
                           "ts": time.time()})
        events.append({"kind": "state_changed", "action_id": action["id"], "key": key, "ts": time.time()})
        events.append({"kind": "action_succeeded", "action_id": action["id"], "ts": time.time()})
        results.append({"action_id": action["id"], "status": "succeeded", "output": f"written: {key}",
                        "state_changes": {key: params.get("value")},
                        "duration_ms": (time.perf_counter() - start) * 1000, "timestamp": time.time()})
    del snapshot
    return json.dumps({"proposal_id": proposal["id"], "results": results,
                       "cost": {"actions_executed": len(results)}}, separators=(",", ":"))


def best_ms(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return min(times), statistics.median(times)


def main():
    import_ms = import_time_ms()
    import kel_runtime as kel

    best_new, mean_new = construction_times_us(kel)
    text = state_proposal()
    runtimes = [kel.KelRuntime() for _ in range(REPEATS + 1)]
    tool_fn = lambda name, params: "null"  # noqa: E731 - never called by a state proposal
    runtimes.pop().execute_proposal(text, tool_fn)  # first use builds the task runtime
    engine_best, engine_median = best_ms(lambda: runtimes.pop().execute_proposal(text, tool_fn))
    python_best, python_median = best_ms(lambda: plain_python_run(text))

    print(f"import kel_runtime: {import_ms:.2f} ms (target < 20 ms)")
    print(f"KelRuntime(): best {best_new:.1f} us, mean {mean_new:.1f} us (target < 1000 us)")
    print(f"execute_proposal, {ACTIONS} state writes: best {engine_best:.2f} ms, median {engine_median:.2f} ms")
    print(f"plain-Python loop, same work:      best {python_best:.2f} ms, median {python_median:.2f} ms")
    print(f"ratio (Python / runtime, best): {python_best / engine_best:.2f}x (target >= 10x)")


if __name__ == "__main__":
    main()
