"""Proposal road from Python: execute_proposal against plain-Python loops doing its work.

Prints, in one run:
  - import time of kel_runtime (fresh interpreter, best of 5; target < 20 ms)
  - KelRuntime() construction time (best and mean of 2,000; target < 1 ms)
  - a 1,000-action state proposal through execute_proposal (JSON text in, JSON text out)
    against two plain-Python loops over a dict; each ratio is Python time / runtime time
    (target: at least 10):
      lean: parse the proposal, write each value, keep a change log and three events per
        action, write the result as JSON with float timestamps;
      same records: what the runtime records besides, in plain Python: a span per action
        and per proposal with a UUID v4 id, the fourth event ("action_executing"), the
        dependency levels, the first write of each key since the action started, the cost
        summary, and RFC 3339 timestamps in the result.

  - a 1,000-action proposal of tool calls answered by a trivial Python tool_fn: the time of one
    tool call through execute_proposal (the proposal's time over its actions) and of the bare
    tool_fn call, best of the rounds.

Usage: /usr/bin/python3 bench/python/bench_proposal_road.py [build_dir]
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
import uuid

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
    """The lean loop: writes, a change log and three events per action, float timestamps."""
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


def rfc3339(ns):
    """The runtime's RFC 3339 text: UTC, and 3, 6 or 9 fraction digits when not whole."""
    seconds, nanos = divmod(ns, 1_000_000_000)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    if nanos == 0:
        return text + "Z"
    if nanos % 1_000_000 == 0:
        return f"{text}.{nanos // 1_000_000:03d}Z"
    if nanos % 1_000 == 0:
        return f"{text}.{nanos // 1_000:06d}Z"
    return f"{text}.{nanos:09d}Z"


def same_records_python_run(text):
    """What execute_proposal records for a state proposal, as a plain-Python loop."""
    proposal = json.loads(text)
    proposal_id, actions = proposal["id"], proposal["actions"]
    state, change_log, events, spans, results = {}, [], [], [], []

    def event(kind, action_id, data):
        events.append({"kind": kind, "action_id": action_id, "proposal_id": proposal_id,
                       "data": data, "timestamp": time.time_ns()})

    def start_span(name, trace_id, parent, data):
        span = {"trace_id": trace_id, "span_id": str(uuid.uuid4()), "name": name,
                "parent_span_id": parent, "data": data, "started_at": time.time_ns(),
                "ended_at": None, "status": "unset"}
        spans.append(span)
        return span

    def finish_span(span, status):
        span["ended_at"], span["status"] = time.time_ns(), status

    trace_id = str(uuid.uuid4())
    proposal_span = start_span("proposal.execute", trace_id, None, {"proposal_id": proposal_id})
    event("proposal_received", None, {"source": proposal.get("source", "unknown"),
                                      "action_count": len(actions)})
    snapshot = dict(state)
    # Dependency levels: a state write comes after the earlier write of its key.
    level_of, last_write, levels = [], {}, []
    for position, action in enumerate(actions):
        key = action.get("parameters", {}).get("key")
        level = level_of[last_write[key]] + 1 if key in last_write else 0
        last_write[key] = position
        level_of.append(level)
        if level == len(levels):
            levels.append([])
        levels[level].append(position)
    for level in levels:
        for position in level:
            action = actions[position]
            action_id = action["id"]
            span = start_span("action." + action["type"], trace_id, proposal_span["span_id"],
                              {"action_id": action_id})
            event("action_validated", action_id, {})
            event("action_executing", action_id, {})
            start = time.perf_counter_ns()
            mark = len(change_log)
            params = action["parameters"]
            key = params.get("key")
            if not isinstance(key, str):
                raise ValueError("state_write requires 'key' parameter")
            value = params.get("value")
            change_log.append({"key": key, "source": action_id, "old_value": state.get(key),
                               "new_value": value, "timestamp": time.time_ns()})
            state[key] = value
            output = "written: " + key
            duration_ms = (time.perf_counter_ns() - start) / 1e6
            changes = {}
            for change in change_log[mark:]:
                changes.setdefault(change["key"], change["new_value"])
            event("action_succeeded", action_id, {"duration_ms": duration_ms})
            event("state_changed", action_id, {"changes": changes})
            results.append({"action_id": action_id, "status": "succeeded", "output": output,
                            "state_changes": changes, "duration_ms": duration_ms,
                            "timestamp": rfc3339(time.time_ns())})
            finish_span(span, "ok")
    del snapshot
    finish_span(proposal_span, "ok")
    cost = {"tool_calls": 0, "actions_executed": len(results), "actions_skipped": 0,
            "total_duration_ms": sum(r["duration_ms"] for r in results), "retries": 0}
    return json.dumps({"proposal_id": proposal_id, "results": results, "cost": cost},
                      separators=(",", ":"))


def without_times(result_text):
    """The result with its clock readings taken out, for comparing two producers."""
    result = json.loads(result_text)
    for r in result["results"]:
        del r["timestamp"], r["duration_ms"]
    del result["cost"]["total_duration_ms"]
    return result


def tool_proposal():
    actions = [{"id": f"t{i}", "type": "tool_call", "tool": "echo", "parameters": {"n": i}}
               for i in range(ACTIONS)]
    return json.dumps({"id": "tools", "actions": actions})


def tool_call_costs_us(kel):
    """One tool call through execute_proposal, and the bare tool_fn call, in microseconds."""
    def tool_fn(name, params):
        return '"ok"'

    rt = kel.KelRuntime()
    rt.register_tool("echo")
    text = tool_proposal()
    result = json.loads(rt.execute_proposal(text, tool_fn))
    if any(r["status"] != "succeeded" for r in result["results"]):
        sys.exit("a tool call of the benchmark failed")
    proposal_best, _ = best_ms(lambda: rt.execute_proposal(text, tool_fn))
    bare_best, _ = best_ms(lambda: [tool_fn("echo", '{"n":1}') for _ in range(ACTIONS)])
    return proposal_best * 1000 / ACTIONS, bare_best * 1000 / ACTIONS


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
    first = runtimes.pop().execute_proposal(text, tool_fn)  # first use builds the task runtime
    if without_times(first) != without_times(same_records_python_run(text)):
        sys.exit("the same-records loop does not produce the runtime's result")
    engine_best, engine_median = best_ms(lambda: runtimes.pop().execute_proposal(text, tool_fn))
    lean_best, lean_median = best_ms(lambda: plain_python_run(text))
    same_best, same_median = best_ms(lambda: same_records_python_run(text))

    print(f"import kel_runtime: {import_ms:.2f} ms (target < 20 ms)")
    print(f"KelRuntime(): best {best_new:.1f} us, mean {mean_new:.1f} us (target < 1000 us)")
    print(f"execute_proposal, {ACTIONS} state writes: best {engine_best:.2f} ms, "
          f"median {engine_median:.2f} ms")
    print(f"plain-Python loop, lean:           best {lean_best:.2f} ms, median {lean_median:.2f} ms")
    print(f"plain-Python loop, same records:   best {same_best:.2f} ms, median {same_median:.2f} ms")
    print(f"ratio (Python / runtime, best): lean {lean_best / engine_best:.2f}x, "
          f"same records {same_best / engine_best:.2f}x (target >= 10x)")
    tool_us, bare_us = tool_call_costs_us(kel)
    print(f"execute_proposal, {ACTIONS} tool calls: {tool_us:.2f} us per call "
          f"(the bare tool_fn call {bare_us:.2f} us)")


if __name__ == "__main__":
    main()
