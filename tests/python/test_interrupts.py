"""Ctrl-C during calls that wait: infer on a head that never comes, infer_stream on a stream of
keep-alives, pull_model on a Hub that trickles its head, and run_vote on agents that take their
time, and a browse script waiting for an element that never comes (the browser then serves the
next call); Ctrl-C during a fast stream, wherever it lands, and inside a sleeping stream callback
or supervisor agent; Ctrl-C during long local generations, classifications and embeddings, and
during a parallel swarm whose agents ask the local model, after which the runtime answers its next
call at once; Ctrl-C during proposals of built-in tools, which never wait (many writes, slow
searches), and inside a tool_fn. Each raises one KeyboardInterrupt in the caller at once (within a
second here, a generous bound for the 100 ms the runtime takes). Then the other exceptions that
end a stream from its callback."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from inference_support import (MODEL_ID, fake_hub, home, local_model, remote,  # noqa: F401
                               text_chunk, tiny_model_tool)
from interrupt_support import STREAM_SCRIPT, run_until_interrupted

SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime


LOCAL = "Qwen3-0.6B"
LONG_TEXT = "".join(f"line {i} of a long text\n" for i in range(6000))  # fills the window


def slow_agent(spec_json, task):
    time.sleep(30)
    return json.dumps({"name": "a", "answer": "", "turns": 1, "tool_calls": 0, "duration_ms": 0.0})


def local_agent(spec_json, task):
    rt.infer(task, LOCAL, 20000)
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
    except KeyboardInterrupt:
        print("interrupted", flush=True)  # timed here: what follows is the next call's own work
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
    "local infer": lambda: rt.infer("tell me a story", LOCAL, 20000),
    "local infer_tracked": lambda: rt.infer_tracked("tell me a story", LOCAL, 20000),
    "local infer_with_context": lambda: rt.infer_with_context("tell me a story", LOCAL, 20000),
    "local classify": lambda: rt.classify(LONG_TEXT, ["yes", "no"], LOCAL),
    "local embed": lambda: rt.embed([LONG_TEXT]),
    "local run_swarm": lambda: kel_runtime.run_swarm("parallel", agents, "a story", local_agent),
}
local = sys.argv[2].startswith("local ")
if local:
    rt.infer("warm", LOCAL, 1)  # the model is loaded before the call
if sys.argv[2] != "browser_run":
    print("calling", flush=True)
try:
    calls[sys.argv[2]]()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
if local:  # on the model the interrupted work held
    print("then:", rt.infer("again", LOCAL, 3), flush=True)
"""

KEEP_ALIVES = {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
               "chunks": [{"data": ": keep-alive\n\n", "delay": 0.1}] * 600}


@pytest.fixture
def trickling_hub(home, tmp_path, monkeypatch):
    """The fake Hub sending the head of every answer for the built-in model one byte at a time."""
    repo = "Qwen/Qwen3-0.6B-GGUF"
    with fake_hub(tmp_path, monkeypatch, {"trickle": {repo: 0.05}}, [repo]):
        yield home


def interrupted_call(build_dir, tmp_path, call, lines=("interrupted",)):
    script = tmp_path / "call.py"
    script.write_text(SCRIPT)
    first, out, elapsed, code = run_until_interrupted(build_dir, script, call, MODEL_ID, wait=0.5)
    assert first == "calling\n"
    assert out.splitlines() == list(lines), out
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
    interrupted_call(build_dir, tmp_path, "browser_run",
                     lines=["interrupted", "then: after", "returned"])


@pytest.fixture
def long_local_models(local_model):
    """A generation model whose greedy answer is a run of "a" as long as its token limit allows,
    and an embedding model, both with a window of 32768 positions: each local call of SCRIPT runs
    for many seconds untouched."""
    local_model(favour="a", positions=32768)
    local_model("Qwen3-Embedding-0.6B", "embedding", positions=32768)


@pytest.mark.parametrize("call", ["infer", "infer_tracked", "infer_with_context", "classify",
                                  "embed", "run_swarm"])
def test_ctrl_c_ends_local_work_and_the_runtime_answers_the_next_call(build_dir, tmp_path,
                                                                      long_local_models, call):
    # The next call answers only once the interrupted work (in the swarm, the generations its
    # agents asked for on pool threads) has given the model up: well before the child is killed.
    interrupted_call(build_dir, tmp_path, f"local {call}", lines=["interrupted", "then: aaa"])


CHUNKS = 60
FAST_STREAM = {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
               "chunks": [{"data": f"data: {json.dumps(text_chunk('x'))}\n\n", "delay": 0.02}]
               * CHUNKS + [{"data": "data: [DONE]\n\n"}]}


def interrupted_stream(build_dir, tmp_path, callback):
    script = tmp_path / "stream.py"
    script.write_text(STREAM_SCRIPT)
    first, out, elapsed, code = run_until_interrupted(build_dir, script, callback, MODEL_ID,
                                                      wait=0.35)
    assert first == "calling\n"
    interrupted, events = out.splitlines()
    assert (interrupted, code) == ("interrupted", 0), out
    assert elapsed < 1.0, f"the stream raised {elapsed:.2f} s after Ctrl-C"
    return int(events.split()[1])


def test_ctrl_c_ends_a_fast_stream_wherever_it_lands(build_dir, tmp_path, remote):
    # At a chunk every 20 ms the signal mostly lands between two events, and Python runs its
    # handler inside the next call of on_event.
    remote([FAST_STREAM])
    for _ in range(10):
        assert interrupted_stream(build_dir, tmp_path, "fast") < CHUNKS


def test_one_ctrl_c_ends_a_stream_whose_callback_sleeps(build_dir, tmp_path, remote):
    remote([FAST_STREAM])
    assert interrupted_stream(build_dir, tmp_path, "sleeping") == 1


SUPERVISOR_SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime


def agent_fn(spec_json, task):
    name = json.loads(spec_json)["name"]
    if name == "boss":
        print("calling", flush=True)
        time.sleep(30)
    return json.dumps({"name": name, "answer": "done", "turns": 1, "tool_calls": 0,
                       "duration_ms": 0.0})


def spec(name):
    return {"name": name, "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}


try:
    try:
        kel_runtime.run_supervisor(json.dumps([spec("w")]), json.dumps(spec("boss")), "task", 2,
                                   agent_fn)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except RuntimeError as e:
        print("RuntimeError:", e, flush=True)
    time.sleep(0.3)  # an interrupt set again for later would land here
    print("after", flush=True)
except KeyboardInterrupt:
    print("interrupted again", flush=True)
"""


def test_one_ctrl_c_in_the_supervisor_agent_is_one_keyboard_interrupt(build_dir, tmp_path):
    script = tmp_path / "supervisor.py"
    script.write_text(SUPERVISOR_SCRIPT)
    first, out, elapsed, code = run_until_interrupted(build_dir, script, wait=0.2)
    assert first == "calling\n"
    assert (out.splitlines(), code) == (["interrupted", "after"], 0), out
    assert elapsed < 1.0


PROPOSAL_SCRIPT = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime

case, place, count = sys.argv[2], sys.argv[3], int(sys.argv[4])
rt = kel_runtime.KelRuntime()
for name in ("write_file", "grep_files", "edit_file", "slow"):
    rt.register_tool(name)


def writes(behavior):
    return [{"id": f"w{i}", "type": "tool_call", "tool": "write_file",
             "failure_behavior": behavior,
             "parameters": {"path": f"{place}/out/f{i}.txt", "content": "new"}}
            for i in range(count)]


grep = {"type": "tool_call", "tool": "grep_files",
        "parameters": {"pattern": "needle", "path": f"{place}/tree"}}
searches_then_changes = [
    dict(grep, id="g1"), dict(grep, id="g2"),
    {"id": "e", "type": "tool_call", "tool": "edit_file",
     "parameters": {"path": f"{place}/notes.txt", "old_text": "old", "new_text": "new"}},
    {"id": "s", "type": "state_write", "parameters": {"key": "done", "value": True}}]
python_tool = [{"id": "s", "type": "state_write", "parameters": {"key": "done", "value": True}},
               {"id": "t", "type": "tool_call", "tool": "slow"}]


def tool_fn(name, params):
    print("calling", flush=True)
    time.sleep(30)
    return "{}"


actions = {"writes": writes("abort"), "writes of one level": writes("skip"),
           "searches": searches_then_changes, "tool_fn": python_tool}[case]
if case != "tool_fn":
    print("calling", flush=True)
try:
    try:
        rt.execute_proposal(json.dumps({"id": "p", "actions": actions}),
                            tool_fn if case == "tool_fn" else None)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    time.sleep(0.3)  # an interrupt set again for later would land here
    print("events", rt.event_count(), flush=True)
    print("done:", rt.state_get("done"), flush=True)
    then = rt.execute_proposal(json.dumps({"actions": [{"type": "state_read",
                                                          "parameters": {"key": "done"}}]}), None)
    print("then:", json.loads(then)["results"][0]["status"], flush=True)
except KeyboardInterrupt:
    print("interrupted again", flush=True)
"""


def interrupted_proposal(build_dir, tmp_path, case, writes=0):
    """The lines the proposal script prints after Ctrl-C, the events among them as a number."""
    script = tmp_path / "proposal.py"
    script.write_text(PROPOSAL_SCRIPT)
    first, out, elapsed, code = run_until_interrupted(build_dir, script, case, str(tmp_path),
                                                      str(writes), wait=0.3)
    assert (first, code) == ("calling\n", 0), out
    assert elapsed is not None and elapsed < 1.0, f"{case}: raised {elapsed} s after Ctrl-C"
    interrupted, events, *rest = out.splitlines()
    assert interrupted == "interrupted", out
    return int(events.split()[1]), rest


def writes_for_a_while(folder):
    """1,500, or as many writes as take about a second and a half where each is as quick as a
    flushed write and rename here: the proposal outlasts the signal on a fast file system too."""
    start = time.monotonic()
    for i in range(50):
        probe = folder / f"probe{i}"
        with open(folder / "probe.tmp", "w") as f:
            f.write("new")
            f.flush()
            os.fsync(f.fileno())
        os.replace(folder / "probe.tmp", probe)
        probe.unlink()
    each = (time.monotonic() - start) / 50
    return min(20_000, max(1500, int(1.5 / each)))


@pytest.mark.parametrize("case", ["writes", "writes of one level"])
def test_ctrl_c_ends_a_proposal_of_writes_between_two_of_them(build_dir, tmp_path, case):
    out = tmp_path / "out"
    out.mkdir()
    count = writes_for_a_while(out)
    for i in range(count):
        (out / f"f{i}.txt").write_text("old")
    events, rest = interrupted_proposal(build_dir, tmp_path, case, count)
    assert rest == ["done: null", "then: succeeded"]
    contents = [p.read_text() for p in out.iterdir()]
    assert len(contents) == count, "no temporary file is left behind"
    assert set(contents) <= {"old", "new"}, "every file is whole, old or new"
    written = contents.count("new")
    assert 0 < written < count * 2 // 3, (written, count)
    # "proposal_received", then "action_validated", "action_executing" and "action_succeeded" for
    # each write that ran: the log says which ran.
    assert events == 1 + 3 * written


def test_ctrl_c_ends_a_slow_search_and_nothing_after_it_runs(build_dir, tmp_path):
    # Two searches of about a second each over short lines that never match.
    body = "some text\n" * 50_000
    for i in range(100):
        folder = tmp_path / "tree" / f"d{i % 10}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i}.txt").write_text(body)
    notes = tmp_path / "notes.txt"
    notes.write_text("old notes")
    events, rest = interrupted_proposal(build_dir, tmp_path, "searches")
    assert rest == ["done: null", "then: succeeded"]
    assert notes.read_text() == "old notes"
    # "proposal_received", then "action_validated" and "action_executing" of the search under way
    # (after "action_succeeded" of the first, when the second was under way).
    assert events in (3, 6), "the run ended inside a search"


def test_one_ctrl_c_in_a_tool_fn_ends_the_proposal_after_its_rollback(build_dir, tmp_path):
    _, rest = interrupted_proposal(build_dir, tmp_path, "tool_fn")
    assert rest == ["done: null", "then: succeeded"]


ENDING_SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
import kel_runtime


class Stop(BaseException):
    pass


raised = {"SystemExit": SystemExit(3), "KeyboardInterrupt": KeyboardInterrupt(),
          "BaseException": Stop("from the callback")}[sys.argv[2]]
events = []


def on_event(event):
    events.append(event)
    raise raised


try:
    try:
        kel_runtime.KelRuntime().infer_stream("hello", on_event, sys.argv[3])
    finally:
        print("finally", len(events), flush=True)
except BaseException as e:
    print("caught", type(e).__name__, e, flush=True)
    raise
"""


# An uncaught KeyboardInterrupt ends the interpreter by SIGINT, as Python does.
@pytest.mark.parametrize("kind, code", [("SystemExit", 3), ("KeyboardInterrupt", -signal.SIGINT),
                                        ("BaseException", 1)])
def test_an_exception_that_is_no_exception_ends_the_stream_and_reaches_the_caller(
        build_dir, tmp_path, remote, kind, code):
    provider = remote([FAST_STREAM])
    script = tmp_path / "ending.py"
    script.write_text(ENDING_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(build_dir / "python"), kind, MODEL_ID],
                          capture_output=True, text=True, timeout=60)
    lines = done.stdout.splitlines()
    assert lines[0] == "finally 1", done.stdout + done.stderr
    assert lines[1].startswith(f"caught {'Stop' if kind == 'BaseException' else kind}")
    assert done.returncode == code
    # Nothing printed by the runtime: only the interpreter's own report of what ended the script.
    assert "Exception ignored" not in done.stderr and done.stderr.count("Traceback") <= 1
    assert len(provider.requests()) == 1
