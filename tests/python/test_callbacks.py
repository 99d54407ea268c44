"""Callbacks that call back into the module: agents and tools that ask a model, run proposals and
patterns, wait on their own threads, and the time limits and rollbacks around them.

Every call that could hang on a regression runs under `bounded`, which fails the test instead of
waiting for ever."""
import concurrent.futures
import json
import os
import threading
import time

import pytest

from conftest import assertion, proposal, tool, write
from inference_support import (MODEL_ID, home, local_model, openai_reply,  # noqa: F401
                               openai_stream, remote, text_chunk, tiny_model_tool)
from test_multi_agent import reply, spec, specs

CPUS = len(os.sched_getaffinity(0))
ANSWER = "APPROVED by the model"


def bounded(fn, seconds=60):
    """fn() on a daemon thread; fails the test when it has not returned within `seconds`."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: B902 - a panic exception is a BaseException
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"the call did not return within {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


# A tool runs on the calling thread, or on a pool thread when its action has a time limit.
PLACES = pytest.mark.parametrize("limit", [{}, {"timeout_ms": 30000}], ids=["caller", "pool"])


class AskingAgent:
    """An agent_fn whose answer is what `rt.infer` returns for its task; records every failure."""

    def __init__(self, rt, ask=None):
        self.rt = rt
        self.ask = ask or (lambda task: self.rt.infer(task[:40], MODEL_ID, 8))
        self.failures = []
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, spec_json, task):
        name = json.loads(spec_json)["name"]
        try:
            answer = self.ask(task)
        except BaseException as e:  # noqa: B902 - the panic exception is a BaseException
            with self.lock:
                self.failures.append(f"{name}: {type(e).__name__}: {e}")
            raise
        with self.lock:
            self.calls += 1
        return reply(name, answer)


PATTERNS = {
    "swarm parallel": lambda kel, fn: kel.run_swarm("parallel", specs("a", "b"), "task", fn),
    "swarm sequential": lambda kel, fn: kel.run_swarm("sequential", specs("a", "b"), "task", fn),
    "swarm debate": lambda kel, fn: kel.run_swarm("debate", specs("a", "b"), "task", fn),
    "pipeline": lambda kel, fn: kel.run_pipeline(specs("draft", "edit"), "task", fn),
    "supervisor": lambda kel, fn: kel.run_supervisor(specs("w1", "w2"), json.dumps(spec("boss")),
                                                     "task", 2, fn),
    "map-reduce": lambda kel, fn: kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")),
                                                     "task", json.dumps(["x", "y", "z"]), fn),
    "vote": lambda kel, fn: kel.run_vote(specs("a", "b", "c"), "task", fn),
}
AGENT_CALLS = {"swarm parallel": 2, "swarm sequential": 2, "swarm debate": 4, "pipeline": 2,
               "supervisor": 3, "map-reduce": 4, "vote": 3}


@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_an_agent_that_asks_a_model_works_in_every_pattern(kel, remote, pattern):
    remote([openai_reply(ANSWER)])
    agent = AskingAgent(kel.KelRuntime())
    out = json.loads(bounded(lambda: PATTERNS[pattern](kel, agent)))
    assert agent.failures == []
    assert agent.calls == AGENT_CALLS[pattern]
    assert ANSWER in json.dumps(out)


def test_an_agent_may_run_a_pattern_of_its_own(kel):
    def inner(spec_json, task):
        return reply(json.loads(spec_json)["name"], "inner answer")

    def outer(spec_json, task):
        nested = json.loads(kel.run_swarm("parallel", specs("x", "y"), "inner task", inner))
        return reply(json.loads(spec_json)["name"], nested["final_summary"])

    for mode in ("parallel", "sequential"):
        out = json.loads(bounded(lambda: kel.run_swarm(mode, specs("a", "b"), "task", outer)))
        assert [o["error"] for o in out["outputs"]] == [None, None]
        assert "inner answer" in out["outputs"][0]["answer"]


def test_four_times_as_many_mappers_as_cpus_each_waiting_on_a_model_all_finish(kel, remote):
    remote([openai_reply(ANSWER, delay=0.05)])
    agent = AskingAgent(kel.KelRuntime())
    items = json.dumps([f"item {i}" for i in range(4 * CPUS)])
    out = json.loads(bounded(lambda: kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")),
                                                        "task", items, agent), 120))
    assert agent.failures == []
    assert [o["answer"] for o in out["map_outputs"]] == [ANSWER] * (4 * CPUS)


def test_parallel_agents_waiting_on_their_own_thread_pool_that_asks_a_model_all_finish(kel, remote):
    remote([openai_reply(ANSWER, delay=0.2)])
    rt = kel.KelRuntime()
    count = 2 * CPUS
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        # Bounded too: agents that held every thread the calls need would wait for ever.
        agent = AskingAgent(rt, ask=lambda task: pool.submit(rt.infer, "hi", MODEL_ID, 8).result(60))
        names = [f"agent_{i}" for i in range(count)]
        out = json.loads(bounded(lambda: kel.run_swarm("parallel", specs(*names), "task", agent), 120))
    assert agent.failures == []
    assert [o["answer"] for o in out["outputs"]] == [ANSWER] * count


@PLACES
def test_a_tool_may_ask_a_model_and_run_a_proposal_on_another_runtime(kel, remote, limit):
    remote([openai_reply(ANSWER)])
    rt, other = kel.KelRuntime(), kel.KelRuntime()
    rt.register_tool("ask")
    other.register_tool("inner")

    def tool_fn(name, params):
        answer = rt.infer("question", MODEL_ID, 8)
        inner = json.loads(other.execute_proposal(
            proposal(write("w", "seen", answer), tool("i", "inner"), pid="inner"),
            lambda n, p: '"inner done"'))
        return json.dumps({"answer": answer, "inner": [r["status"] for r in inner["results"]],
                           "events": rt.event_count() > 0})

    out = json.loads(bounded(lambda: rt.execute_proposal(proposal(tool("t", "ask", **limit)),
                                                         tool_fn)))
    [result] = out["results"]
    assert result["status"] == "succeeded", result
    assert result["output"] == {"answer": ANSWER, "inner": ["succeeded", "succeeded"], "events": True}
    assert json.loads(other.state_get("seen")) == ANSWER


def test_a_blocking_tool_is_abandoned_at_its_time_limit(kel):
    rt = kel.KelRuntime()
    rt.register_tool("slow")
    finished = threading.Event()

    def tool_fn(name, params):
        time.sleep(3)
        finished.set()
        return '"late"'

    start = time.monotonic()
    out = json.loads(bounded(lambda: rt.execute_proposal(
        proposal(tool("t", "slow", timeout_ms=100)), tool_fn)))
    elapsed = time.monotonic() - start
    [result] = out["results"]
    assert result["status"] == "failed"
    assert result["error"] == "action timed out after 100ms"
    assert elapsed < 2.5 and not finished.is_set()
    assert finished.wait(10)  # the abandoned call ran on to its end on its own thread


def test_a_zero_time_limit_lets_what_never_waits_succeed_every_time(kel):
    rt = kel.KelRuntime()
    rt.register_tool("quick")
    text = proposal(write("w", "k", 1, timeout_ms=0), tool("t", "quick", timeout_ms=0))
    places = []

    def tool_fn(name, params):
        places.append(threading.get_ident())
        return '"done"'

    def run_all():
        outcomes = []
        for _ in range(50):
            results = json.loads(rt.execute_proposal(text, tool_fn))["results"]
            outcomes.append([(r["status"], r.get("error")) for r in results])
        return outcomes, threading.get_ident()

    outcomes, caller = bounded(run_all)
    assert outcomes == [[("succeeded", None)] * 2] * 50
    assert set(places) == {caller}, "a limit of 0 runs the tool_fn on the calling thread"


def test_a_built_in_search_over_a_large_tree_is_abandoned_at_its_time_limit(kel, tmp_path):
    for d in range(20):  # about 8 MB to search: hundreds of milliseconds
        directory = tmp_path / f"d{d}"
        directory.mkdir()
        for f in range(50):
            (directory / f"f{f}.txt").write_text("needle in a haystack\n" * 400)
    rt = kel.KelRuntime()
    rt.register_agent_basics()
    action = tool("g", "grep_files", {"pattern": "absent words", "path": str(tmp_path)}, timeout_ms=1)
    [result] = json.loads(bounded(lambda: rt.execute_proposal(proposal(action), None)))["results"]
    assert result["status"] == "failed"
    assert result["error"] == "action timed out after 1ms"


@PLACES
def test_a_proposal_on_the_runtime_whose_proposal_is_running_fails_its_action_and_rolls_back(kel,
                                                                                             limit):
    rt = kel.KelRuntime()
    rt.register_tool("nested")
    raised = []

    def tool_fn(name, params):
        try:
            rt.execute_proposal(proposal(write("inner", "k", 2), pid="inner"), None)
        except RuntimeError as e:
            raised.append(str(e))
            raise
        return "null"

    out = json.loads(bounded(lambda: rt.execute_proposal(
        proposal(write("w", "k", 1), tool("t", "nested", state_dependencies=["k"], **limit)),
        tool_fn)))
    assert [r["status"] for r in out["results"]] == ["succeeded", "failed"]
    assert raised == ["execute_proposal cannot run on a KelRuntime inside that runtime's own running "
                      "proposal (called from the tool callback of action 't'): the running proposal "
                      "holds the runtime's proposal lock until it ends; run the inner proposal on "
                      "another KelRuntime"]
    assert out["results"][1]["error"] == "Python tool error: RuntimeError: " + raised[0]
    assert rt.state_exists("k") is False  # the earlier write was rolled back


@PLACES
def test_state_written_by_a_tool_belongs_to_its_action_and_rolls_back_with_it(kel, limit):
    rt = kel.KelRuntime()
    rt.register_tool("writer")
    rt.state_set("before", '"kept"')

    def tool_fn(name, params):
        rt.state_set("from_tool", '"written"')
        return "null"

    out = json.loads(bounded(lambda: rt.execute_proposal(proposal(
        write("w", "count", 1),
        tool("t", "writer", state_dependencies=["count"], **limit),
        assertion("bad", "count", 2, state_dependencies=["count"])), tool_fn)))
    assert [r["status"] for r in out["results"]] == ["succeeded", "succeeded", "failed"]
    assert out["results"][1]["state_changes"] == {"from_tool": "written"}
    assert rt.state_exists("from_tool") is False and rt.state_exists("count") is False
    assert rt.state_get("before") == '"kept"'
    # outside a proposal the same write stays
    rt.state_set("from_tool", '"outside"')
    assert rt.state_get("from_tool") == '"outside"'


class Fault(BaseException):
    """Stands for an exception that derives from BaseException only, as the panic exception does."""


def test_a_base_exception_raised_in_a_tool_fails_its_action_and_rolls_back(kel):
    rt = kel.KelRuntime()
    rt.register_tool("faulty")

    def tool_fn(name, params):
        raise Fault("native fault further in")

    out = json.loads(bounded(lambda: rt.execute_proposal(
        proposal(write("w", "k", 1), tool("t", "faulty", state_dependencies=["k"])), tool_fn)))
    assert [r["status"] for r in out["results"]] == ["succeeded", "failed"]
    assert out["results"][1]["error"] == "Python tool error: Fault: native fault further in"
    assert rt.state_exists("k") is False


def test_blocking_methods_on_the_same_runtime_work_inside_a_tool(kel):
    rt = kel.KelRuntime()
    rt.register_tool("lookup")
    seen = []

    def tool_fn(name, params):
        rt.register_tool("registered_inside")
        seen.append(json.loads(rt.verify_proposal(proposal(tool("x", "registered_inside"))))["valid"])
        seen.append(json.loads(rt.consolidate())["total_nodes"])
        return "null"

    [result] = json.loads(bounded(lambda: rt.execute_proposal(proposal(tool("t", "lookup")),
                                                              tool_fn)))["results"]
    assert result["status"] == "succeeded", result
    assert seen == [True, 0]


def test_a_stream_callback_may_ask_a_model(kel, remote):
    remote([openai_stream(text_chunk("streamed")), openai_reply(ANSWER)])
    rt = kel.KelRuntime()
    answers = []
    out = json.loads(bounded(lambda: rt.infer_stream(
        "hello", lambda event: answers.append(rt.infer("inside", MODEL_ID, 8)), MODEL_ID)))
    assert out["text"] == "streamed"
    assert answers and set(answers) == {ANSWER}


def test_a_local_stream_callback_may_ask_the_same_local_model(kel, local_model):
    # The callback holds the stream up while it asks the model the stream runs on; 200 tokens
    # outgrow the stream's 64 waiting events, so the stream gives the model up while it waits.
    local_model(favour="a")
    rt = kel.KelRuntime()
    events, inside = [], []

    def on_event(event):
        events.append(json.loads(event))
        if len(events) in (1, 100):
            inside.append(rt.infer("inside", "Qwen3-0.6B", 8))
            inside.append(json.loads(rt.classify("a text", ["a", "b"]))[0]["label"])

    out = json.loads(bounded(lambda: rt.infer_stream("hello", on_event, "Qwen3-0.6B", 200)))
    *deltas, done = events
    assert done["type"] == "done" and len(deltas) > 100
    assert out["text"] == "".join(d["data"] for d in deltas) == "a" * len(out["text"])
    assert inside == ["a" * 8, "a"] * 2
