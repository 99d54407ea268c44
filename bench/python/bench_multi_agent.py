"""Multi-agent functions from Python: the overhead per agent call against a plain Python loop.

For run_swarm (parallel and sequential), run_pipeline and run_map_reduce with 1,000 agents or
items and a trivial agent_fn, prints in one run:
  - our overhead per agent call: the call's time less the bare agent_fn calls, over the count;
  - the same for a plain Python loop that does the work itself and returns the same result:
    json.dumps of each spec, the call, json.loads of the reply, the answers in a dict, the
    prompts the pattern gives (findings, mapper tasks, the reducer's digest), and the result's
    JSON;
  - the ratio loop overhead / our overhead. Targets: at least 5 for the sequential swarm and the
    pipeline; at least 1 for the parallel swarm and map-reduce, where every agent call crosses
    to a worker thread and takes the interpreter lock there.
Then the peer: the same fan-out of 1,000 branches in LangGraph.js (bench/multi, installed by
scripts/bootstrap.sh), its overhead per branch printed next to ours.

The figures come from many short rounds: a round runs each pattern once, its loop once and the
bare calls once, the pattern and its loop taking turns at going first. A slow phase of the
machine (a virtual machine's idle cores waking, another process) then falls on both sides of the
same rounds, and the median ignores it. Printed per pattern: the median overhead of each side,
the ratio of each round's loop overhead to ours, its median and its spread (the quartiles).
Usage: /usr/bin/python3 bench/python/bench_multi_agent.py [build_dir]
"""
import gc
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
sys.path.insert(0, str(BUILD_DIR / "python"))
PEER_DIR = ROOT / "bench" / "multi"

import kel_runtime  # noqa: E402

COUNT = 1000
ROUNDS = 101
PEER_REPEATS = 9
TASK = "Summarise the quarterly report."
COMPACT = (",", ":")
REPLY = json.dumps({"name": "agent", "answer": "ok", "turns": 1, "tool_calls": 0, "duration_ms": 0.0},
                   separators=COMPACT)


def agent_fn(spec_json, task):
    return REPLY


def spec(name):
    return {"name": name, "system_prompt": "You are a careful analyst.", "tools": [], "max_turns": 4,
            "metadata": {}, "cache_control": False}


AGENTS = [spec(f"analyst_{i}") for i in range(COUNT)]
AGENTS_JSON = json.dumps(AGENTS)
MAPPER, REDUCER = spec("m"), spec("reducer")
ITEMS = [f"section {i}" for i in range(COUNT)]


def run_agent(agent, task, answers, outputs):
    out = json.loads(agent_fn(json.dumps(agent, separators=COMPACT), task))
    out.setdefault("error", None)
    answers[f"agent.{out['name']}.answer"] = out["answer"]
    outputs.append(out)
    return out


def summary_of(outputs):
    usable = [o for o in outputs if o["error"] is None and o["answer"]]
    if not usable:
        return "[no agent produced an answer]"
    if len(usable) == 1:
        return usable[0]["answer"]
    return "\n\n".join(f"## {o['name']}\n{o['answer']}" for o in usable)


def loop_parallel_swarm():
    answers, outputs = {}, []
    for agent in AGENTS:
        run_agent(agent, TASK, answers, outputs)
    return json.dumps({"task": TASK, "outputs": outputs, "final_summary": summary_of(outputs)},
                      separators=COMPACT)


def sequential_outputs():
    answers, outputs, findings = {}, [], []
    for agent in AGENTS:
        prompt = TASK if not outputs else TASK + "\n\nPrior agents' findings:\n" + "\n".join(findings)
        out = run_agent(agent, prompt, answers, outputs)
        if out["error"] is None and out["answer"]:
            findings.append(f"- {out['name']}: {out['answer'][:300]}")
    return outputs


def loop_sequential_swarm():
    outputs = sequential_outputs()
    return json.dumps({"task": TASK, "outputs": outputs, "final_summary": summary_of(outputs)},
                      separators=COMPACT)


def loop_pipeline():
    outputs = sequential_outputs()
    last = outputs[-1]
    final = last["answer"] if last["error"] is None else ""
    return json.dumps({"task": TASK, "stages": outputs, "final_answer": final}, separators=COMPACT)


def loop_map_reduce():
    answers, outputs = {}, []
    for i, item in enumerate(ITEMS):
        mapper = dict(MAPPER, name=f"m_{i}")
        run_agent(mapper, f"{TASK}\n\nProcess this item: {item}", answers, outputs)
    lines = "\n".join(f"- [{o['name']}] {o['answer'][:300]}" for o in outputs if o["error"] is None and o["answer"])
    prompt = (f"Original task: {TASK}\n\nResults from {len(outputs)} sub-agents:\n{lines}\n\n"
              "Combine these into a single coherent result.")
    reduced = json.loads(agent_fn(json.dumps(REDUCER, separators=COMPACT), prompt))
    return json.dumps({"task": TASK, "map_outputs": outputs, "reduced_answer": reduced["answer"]},
                      separators=COMPACT)


SPEC_TEXT = json.dumps(AGENTS[0], separators=COMPACT)


def bare_calls(count):
    def run():
        for _ in range(count):
            agent_fn(SPEC_TEXT, TASK)
    return run


CASES = [
    ("run_swarm parallel", lambda: kel_runtime.run_swarm("parallel", AGENTS_JSON, TASK, agent_fn),
     loop_parallel_swarm, COUNT, 1.0),
    ("run_swarm sequential", lambda: kel_runtime.run_swarm("sequential", AGENTS_JSON, TASK, agent_fn),
     loop_sequential_swarm, COUNT, 5.0),
    ("run_pipeline", lambda: kel_runtime.run_pipeline(AGENTS_JSON, TASK, agent_fn), loop_pipeline, COUNT, 5.0),
    ("run_map_reduce", lambda: kel_runtime.run_map_reduce(json.dumps(MAPPER), json.dumps(REDUCER), TASK,
                                                          json.dumps(ITEMS), agent_fn),
     loop_map_reduce, COUNT + 1, 1.0),
]


def seconds(run):
    gc.collect()
    gc.disable()
    start = time.perf_counter()
    run()
    elapsed = time.perf_counter() - start
    gc.enable()
    return elapsed


def overheads_of_round(ours, loop, calls, ours_first):
    """Our overhead and the loop's per agent call in one round, in microseconds."""
    t_bare = seconds(bare_calls(calls))
    if ours_first:
        t_ours, t_loop = seconds(ours), seconds(loop)
    else:
        t_loop, t_ours = seconds(loop), seconds(ours)
    return (t_ours - t_bare) / COUNT * 1e6, (t_loop - t_bare) / COUNT * 1e6


def quartiles(samples):
    """The lower quartile, the median and the upper quartile."""
    q1, median, q3 = statistics.quantiles(samples, n=4, method="inclusive")
    return q1, median, q3


def check_same_shape(ours, loop):
    """Both produce a result with the same keys and as many outputs."""
    a, b = json.loads(ours()), json.loads(loop())
    assert list(a) == list(b), (list(a), list(b))
    outputs = list(a)[1]
    assert len(a[outputs]) == len(b[outputs]) == COUNT


def peer_figures():
    script = PEER_DIR / "langgraph_fanout.mjs"
    node = shutil.which("node")
    if node is None or not (PEER_DIR / "node_modules" / "@langchain" / "langgraph").is_dir():
        return "LangGraph.js peer not installed (run scripts/bootstrap.sh)"
    done = subprocess.run([node, "--no-warnings", str(script), str(COUNT), str(PEER_REPEATS)], capture_output=True,
                          text=True, timeout=600)
    return done.stdout.strip() or done.stderr.strip()


def measure_rounds():
    """Per case, the overheads of ours and of the loop in every round, rounds taking all cases in turn."""
    figures = {name: ([], []) for name, *_ in CASES}
    for round_index in range(ROUNDS):
        for name, ours, loop, calls, _ in CASES:
            ours_us, loop_us = overheads_of_round(ours, loop, calls, ours_first=round_index % 2 == 0)
            figures[name][0].append(ours_us)
            figures[name][1].append(loop_us)
    return figures


def main():
    for _, ours, loop, *_ in CASES:
        check_same_shape(ours, loop)
    figures = measure_rounds()
    print(f"multi-agent overhead per agent call, {COUNT} agents, trivial agent_fn, median of {ROUNDS} rounds")
    print(f"{'pattern':<22}{'ours (us)':>11}{'loop (us)':>11}{'ratio':>8}{'IQR':>14}{'target':>8}")
    for name, _, _, _, target in CASES:
        ours_us, loop_us = figures[name]
        ratios = [b / a if a > 0 else float("inf") for a, b in zip(ours_us, loop_us)]
        q1, ratio, q3 = quartiles(ratios)
        verdict = "ok" if ratio >= target else "MISSED"
        print(f"{name:<22}{statistics.median(ours_us):>11.2f}{statistics.median(loop_us):>11.2f}{ratio:>8.2f}"
              f"{f'{q1:.2f} .. {q3:.2f}':>14}{'>= ' + str(target):>8}  {verdict}")
    parallel_ours = statistics.median(figures["run_swarm parallel"][0])
    print(f"fan-out of {COUNT} branches: ours (run_swarm parallel) {parallel_ours:.2f} us per agent call "
          f"(median), peer {peer_figures()}")


if __name__ == "__main__":
    main()
