"""Ctrl-C during calls that wait: infer on a head that never comes, infer_stream on a stream of
keep-alives, pull_model on a Hub that trickles its head, and run_vote on agents that take their
time, and a browse script waiting for an element that never comes (the browser then serves the
next call). Each raises KeyboardInterrupt in the caller at once (within a second here, a
generous bound for the 100 ms the runtime takes)."""
import pytest

from inference_support import MODEL_ID, fake_hub, home, remote  # noqa: F401
from interrupt_support import run_until_interrupted

SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime


def slow_agent(spec_json, task):
    time.sleep(30)
    return json.dumps({"name": "a", "answer": "", "turns": 1, "tool_calls": 0, "duration_ms": 0.0})


agents = json.dumps([{"name": n, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}
                     for n in ("alice", "bob")])
rt = kel_runtime.KelRuntime()


def browse(*operations):
    return json.loads(rt.browser_run(json.dumps({"operations": list(operations)})))["steps"]


def browse_then_again():
    browse({"op": "navigate", "url": "data:text/html,<title>first</title>"})
    print("calling", flush=True)
    try:
        browse({"op": "wait", "condition": "element_with_name:Never", "timeout_ms": 30000})
    finally:
        page = "data:text/html,<title>after</title>"
        steps = browse({"op": "navigate", "url": page}, {"op": "observe"})
        print("then:", steps[1]["data"]["title"], flush=True)
        rt.browser_close()


calls = {
    "browser_run": browse_then_again,
    "run_vote": lambda: kel_runtime.run_vote(agents, "task", slow_agent),
    "infer": lambda: rt.infer("hello", sys.argv[3]),
    "infer_stream": lambda: rt.infer_stream("hello", lambda event: None, sys.argv[3]),
    "pull_model": lambda: rt.pull_model("Qwen3-0.6B"),
}
if sys.argv[2] != "browser_run":
    print("calling", flush=True)
try:
    calls[sys.argv[2]]()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

KEEP_ALIVES = {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
               "chunks": [{"data": ": keep-alive\n\n", "delay": 0.1}] * 600}


@pytest.fixture
def trickling_hub(home, tmp_path, monkeypatch):
    """The fake Hub sending the head of every answer for the built-in model one byte at a time."""
    repo = "Qwen/Qwen3-0.6B-GGUF"
    with fake_hub(tmp_path, monkeypatch, {"trickle": {repo: 0.05}}, [repo]):
        yield home


def interrupted_call(build_dir, tmp_path, call, after=()):
    script = tmp_path / "call.py"
    script.write_text(SCRIPT)
    first, out, elapsed, code = run_until_interrupted(build_dir, script, call, MODEL_ID, wait=0.5)
    assert first == "calling\n"
    assert out.splitlines() == [*after, "interrupted"], out
    assert code == 0
    assert elapsed < 1.0, f"{call} raised {elapsed:.2f} s after Ctrl-C"


@pytest.mark.parametrize("call, script", [("infer", [{"hold": 60}]),
                                          ("infer_stream", [KEEP_ALIVES])])
def test_ctrl_c_ends_a_call_waiting_on_a_provider(build_dir, tmp_path, remote, call, script):
    remote(script)
    interrupted_call(build_dir, tmp_path, call)


def test_ctrl_c_ends_a_pull_from_a_trickling_hub(build_dir, tmp_path, trickling_hub):
    interrupted_call(build_dir, tmp_path, "pull_model")
    blobs = trickling_hub / ".cache" / "huggingface" / "hub"
    assert not [p for p in blobs.rglob("*") if "incomplete" in p.name], "no partial file is left"


def test_ctrl_c_ends_a_vote_of_slow_agents(build_dir, tmp_path, home):
    interrupted_call(build_dir, tmp_path, "run_vote")


def test_ctrl_c_ends_a_browser_wait_and_the_browser_serves_the_next_call(build_dir, tmp_path,
                                                                         home):
    interrupted_call(build_dir, tmp_path, "browser_run", after=["then: after"])
