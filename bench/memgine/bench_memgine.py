"""Memory-engine figures from Python, each against a plain-Python baseline in the same run:

  - personalized PageRank on one weighted graph of 100,000 edges and one personalization:
    the engine (memgine_ppr_timing, mean of 20 runs) against networkx's pure-Python
    `_pagerank_python` (best of 3), same damping (0.5), at most 30 iterations; the
    ratio is networkx time / engine time (target: at least 20);
  - persist_memory plus load_memory of 100,000 facts with distinct subjects against
    json.dump(indent=2) plus json.load of the same entries (target: ratio at least 1).
    Facts that share a subject are linked to each other on ingestion, so loading many
    facts under few subjects costs quadratically more.

The graph gives every pair of nodes at most one edge; edges of the kinds that the engine
also walks backwards appear in networkx's graph in both directions, each with the
engine's coefficient (relation factor x weight), so both walk the same weighted graph.

Usage: /usr/bin/python3 bench/memgine/bench_memgine.py [build_dir]
"""
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / os.environ.get("KEL_BUILD_DIR", "build")
sys.path.insert(0, str(BUILD_DIR / "python"))

import kel_runtime  # noqa: E402
import networkx as nx  # noqa: E402
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python  # noqa: E402

FACTORS = {0: 0.3, 1: 0.8, 2: 0.6, 3: 0.9, 4: 0.5}
BACKWARD = {1, 2, 3}
NODES, EDGES = 20000, 100000
SEEDS, WEIGHTS = [3, 9, 77, 1500, 19999], [1.0, 0.8, 0.6, 0.4, 0.2]


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def make_graph():
    rng = random.Random(5)
    pairs, edges = set(), []
    while len(edges) < EDGES:
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        if a == b or (min(a, b), max(a, b)) in pairs:
            continue
        pairs.add((min(a, b), max(a, b)))
        edges.append({"from": a, "to": b, "kind": rng.choice(list(FACTORS)),
                      "weight": rng.choice([0.5, 0.75, 1.0])})
    nodes = [{"kind": "Fact", "key": f"k{i}", "content": "c"} for i in range(NODES)]
    return {"nodes": nodes, "edges": edges}


def networkx_graph(graph):
    g = nx.DiGraph()
    g.add_nodes_from(range(NODES))
    for e in graph["edges"]:
        c = f32(FACTORS[e["kind"]] * e["weight"])
        g.add_edge(e["from"], e["to"], weight=c)
        if e["kind"] in BACKWARD:
            g.add_edge(e["to"], e["from"], weight=c)
    return g


def personalization():
    total = sum(WEIGHTS)
    p = [min(w / total, 0.4) for w in WEIGHTS]
    s = sum(p)
    return {n: w / s for n, w in zip(SEEDS, p)}


def bench_pagerank():
    graph = make_graph()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "graph.json"
        path.write_text(json.dumps(graph))
        out = subprocess.run([str(BUILD_DIR / "bench" / "memgine" / "memgine_ppr_timing"), str(path),
                              ",".join(map(str, SEEDS)), ",".join(map(str, WEIGHTS)), "20"],
                             check=True, capture_output=True, text=True).stdout
    engine_ms = float(out.split()[1])
    g = networkx_graph(graph)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        _pagerank_python(g, alpha=0.5, personalization=personalization(), max_iter=30,
                         tol=1e-6, weight="weight")
        best = min(best, time.perf_counter() - start)
    nx_ms = best * 1000
    print(f"pagerank, {NODES} nodes, {EDGES} edges: engine {engine_ms:.2f} ms, "
          f"networkx _pagerank_python {nx_ms:.1f} ms, ratio {nx_ms / engine_ms:.1f}x (target >= 20x)")


def bench_memory_file():
    runtime = kel_runtime.KelRuntime()
    for i in range(100000):
        runtime.add_fact(f"subject {i}", f"the body of fact number {i}", "pattern")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "memory.json")
        start = time.perf_counter()
        runtime.persist_memory(path)
        persisted = time.perf_counter()
        other = kel_runtime.KelRuntime()
        count = other.load_memory(path)
        engine = time.perf_counter() - start
        persist = persisted - start
        entries = json.load(open(path))
        plain_path = str(pathlib.Path(tmp) / "plain.json")
        start = time.perf_counter()
        with open(plain_path, "w") as f:
            json.dump(entries, f, indent=2)
        with open(plain_path) as f:
            json.load(f)
        plain = time.perf_counter() - start
    assert count == 100000
    print(f"persist_memory + load_memory of 100,000 facts: {engine * 1000:.0f} ms "
          f"({persist * 1000:.0f} + {(engine - persist) * 1000:.0f}); "
          f"json.dump(indent=2) + json.load {plain * 1000:.0f} ms; ratio {plain / engine:.2f}x "
          f"(target >= 1x)")


if __name__ == "__main__":
    bench_pagerank()
    bench_memory_file()
