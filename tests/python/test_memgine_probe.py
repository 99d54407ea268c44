"""memgine_probe consolidate: one consolidation pass, without a model, over a crafted graph,
and the graph files it refuses."""
import json
import subprocess

import pytest


def test_consolidate_prunes_expired_and_old_versions(build_dir, tmp_path):
    graph = {
        "nodes": [
            {"kind": "Superseded", "key": "city", "content": "A", "id": "a"},
            {"kind": "Superseded", "key": "city", "content": "B", "id": "b"},
            {"kind": "Fact", "key": "city", "content": "C", "id": "c"},
            {"kind": "Stale", "key": "derived", "content": "nobody supersedes me"},
            {"kind": "Fact", "key": "old", "content": "expired", "expires_at": 1},
            {"kind": "Fact", "key": "new", "content": "kept", "expires_at": 4102444800},
        ],
        "edges": [{"from": 1, "to": 0, "kind": 0}, {"from": 2, "to": 1, "kind": 0}],
    }
    path = tmp_path / "graph.json"
    path.write_text(json.dumps(graph))
    tool = build_dir / "tools" / "memgine_probe" / "memgine_probe"
    done = subprocess.run([str(tool), str(path), "consolidate"], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert list(report)[:2] == ["expired_pruned", "superseded_gc"]
    assert report["expired_pruned"] == 1
    assert report["superseded_gc"] == 2  # A (two versions behind C) and the unsuperseded Stale node
    assert report["total_nodes"] == 3
    assert report["total_edges"] == 1
    assert report["nodes_embedded"] == 0
    assert report["embedding_coverage"] == 0.0


def bad(node=None, **members):
    """A graph file whose first node (or, with `edges`, first edge) is `node`."""
    return {"nodes": [node] if node is not None else [], **members}


@pytest.mark.parametrize(
    "graph, error",
    [
        (bad({"kind": "Fact", "label": [1, "b"]}), 'node 0: "label" is not a pair of texts'),
        (bad({"kind": "Fact", "label": {"a": 1, "b": 2}}), 'node 0: "label" is not a pair of texts'),
        (bad({"kind": "Fact", "is_constraint": "yes"}), 'node 0: "is_constraint" is not a boolean'),
        (bad({"kind": "Fact", "key": 3}), 'node 0: "key" is not a text'),
        ({"nodes": [None, {"kind": 7}]}, 'node 1: "kind" is not a text'),
        (bad({"kind": "Fact", "layer": 256}), 'node 0: "layer" is not an unsigned integer in range'),
        (bad({"kind": "Fact", "created_at": "now"}), 'node 0: "created_at" is not an integer'),
        ({"nodes": {"kind": "Fact"}}, '"nodes" is not an array'),
        (bad(edges=[1]), "edge 0: not an object"),
        (bad({"kind": "Fact"}, edges=[{"from": "0", "to": 0}]),
         'edge 0: "from" is not an unsigned integer in range'),
        (bad({"kind": "Fact"}, edges=[{"from": 0, "to": 0, "weight": True}]),
         'edge 0: "weight" is not a number'),
    ],
)
def test_a_badly_typed_member_ends_with_its_error_and_status_1(build_dir, tmp_path, graph, error):
    path = tmp_path / "graph.json"
    path.write_text(json.dumps(graph))
    tool = build_dir / "tools" / "memgine_probe" / "memgine_probe"
    done = subprocess.run([str(tool), str(path), "consolidate"], capture_output=True, timeout=30)
    assert (done.returncode, done.stderr.decode()) == (1, error + "\n")
