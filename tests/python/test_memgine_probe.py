"""memgine_probe consolidate: one consolidation pass, without a model, over a crafted graph."""
import json
import subprocess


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
