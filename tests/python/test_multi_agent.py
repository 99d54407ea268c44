"""The multi-agent functions over a Python agent_fn: results, runner choice, errors and threads."""
import json
import subprocess
import sys
import threading

import pytest

from conftest import MODULE_DIR


def spec(name, system_prompt="be brief"):
    return {"name": name, "system_prompt": system_prompt, "tools": [], "max_turns": 2, "metadata": {}}


def specs(*names):
    return json.dumps([spec(n) for n in names])


def reply(name, answer, **extra):
    return json.dumps({"name": name, "answer": answer, "turns": 1, "tool_calls": 0,
                       "duration_ms": 0.25, **extra})


class Recorder:
    """An agent_fn that answers "{name}: {task}" and records each call with its thread."""

    def __init__(self, answers=None):
        self.answers = answers or {}
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, spec_json, task):
        agent = json.loads(spec_json)
        with self.lock:
            self.calls.append((agent["name"], task, threading.get_ident()))
        answer = self.answers.get(agent["name"], f"{agent['name']} answered")
        if isinstance(answer, BaseException):
            raise answer
        return reply(agent["name"], answer)

    def names(self):
        return sorted(name for name, _, _ in self.calls)


def keys_in_order(text):
    return json.loads(text, object_pairs_hook=lambda pairs: [k for k, _ in pairs])


CALLS = {
    "swarm": (lambda kel, fn: kel.run_swarm("parallel", specs("a", "b"), "task", fn),
              ["task", "outputs", "final_summary"]),
    "pipeline": (lambda kel, fn: kel.run_pipeline(specs("a", "b"), "task", fn),
                 ["task", "stages", "final_answer"]),
    "supervisor": (lambda kel, fn: kel.run_supervisor(specs("a"), json.dumps(spec("boss")), "task", 1, fn),
                   ["task", "rounds", "supervisor_feedback", "final_answer", "approved"]),
    "map_reduce": (lambda kel, fn: kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "task",
                                                      '["x", "y"]', fn),
                   ["task", "map_outputs", "reduced_answer"]),
    "vote": (lambda kel, fn: kel.run_vote(specs("a", "b", "c"), "task", fn),
             ["task", "votes", "winner", "agreement_ratio"]),
}


@pytest.mark.parametrize("pattern", CALLS)
def test_each_function_returns_its_result_keys_in_order(kel, pattern):
    call, keys = CALLS[pattern]
    text = call(kel, Recorder())
    assert keys_in_order(text)[: len(keys)] == keys
    assert text == json.dumps(json.loads(text), separators=(",", ":")), "compact JSON"


def test_results_carry_the_agents_outputs(kel):
    fn = Recorder({"b": "B", "c": " b\n"})
    vote = json.loads(kel.run_vote(specs("a", "b", "c"), "task", fn))
    assert vote["winner"] == "B" and vote["agreement_ratio"] == pytest.approx(2 / 3)
    assert [v["name"] for v in vote["votes"]] == ["a", "b", "c"]
    out = json.loads(kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", '["x","y","z"]',
                                        Recorder({"r": "reduced"})))
    assert [o["name"] for o in out["map_outputs"]] == ["m_0", "m_1", "m_2"]
    assert out["reduced_answer"] == "reduced"
    supervised = json.loads(kel.run_supervisor(specs("w"), json.dumps(spec("boss")), "t", 3,
                                               Recorder({"boss": "approved: done"})))
    assert supervised["approved"] is True and supervised["final_answer"] == "done"


@pytest.mark.parametrize("answer,message", [
    (ValueError("boom"), "agent 'b' failed: Python agent error: ValueError: boom"),
    ("not json", None),
])
def test_a_failing_agent_fn_fails_that_agent_only(kel, answer, message):
    class Broken(Recorder):
        def __call__(self, spec_json, task):
            if json.loads(spec_json)["name"] == "b" and isinstance(answer, str):
                return answer
            return super().__call__(spec_json, task)

    out = json.loads(kel.run_swarm("parallel", specs("a", "b"), "task", Broken({"b": answer})))
    errors = [o["error"] for o in out["outputs"]]
    assert errors[0] is None
    if message:
        assert errors[1] == message
    else:
        assert errors[1].startswith("agent 'b' failed: invalid AgentOutput JSON: ")
    assert out["final_summary"] == "a answered"


@pytest.mark.parametrize("call,message", [
    (lambda kel, fn: kel.run_swarm("Parallel", specs("a"), "t", fn), "invalid mode 'Parallel': "),
    (lambda kel, fn: kel.run_swarm("parallel", "{}", "t", fn), "invalid agents JSON: "),
    (lambda kel, fn: kel.run_swarm("parallel", specs("a"), "t", fn, ""), "invalid synthesizer JSON: "),
    (lambda kel, fn: kel.run_pipeline("[", "t", fn), "invalid stages JSON: "),
    (lambda kel, fn: kel.run_pipeline("\n{}", "t", fn),
     "invalid stages JSON: invalid type: map, expected a sequence at line 1 column 1"),
    (lambda kel, fn: kel.run_supervisor("[]", "[]", "t", 1, fn), "invalid supervisor JSON: "),
    (lambda kel, fn: kel.run_map_reduce("{}", "{}", "t", "[]", fn), "invalid mapper JSON: "),
    (lambda kel, fn: kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", "[1]", fn),
     "invalid items JSON: "),
    (lambda kel, fn: kel.run_vote("[1]", "t", fn), "invalid agents JSON: "),
    (lambda kel, fn: kel.run_supervisor("[]", json.dumps(spec("boss")), "t", 1,
                                        Recorder({"boss": RuntimeError("no")})),
     "supervisor error: agent 'boss' failed: Python agent error: RuntimeError: no"),
])
def test_bad_json_and_pattern_failures_raise_runtime_error(kel, call, message):
    fn = Recorder()
    with pytest.raises(RuntimeError) as error:
        call(kel, fn)
    assert str(error.value).startswith(message)
    assert type(error.value) is RuntimeError
    assert fn.calls == []


@pytest.mark.parametrize("rounds", [-1, 2**32])
def test_max_rounds_outside_u32_is_refused_before_any_agent_runs(kel, rounds):
    fn = Recorder()
    with pytest.raises(OverflowError):
        kel.run_supervisor("[]", json.dumps(spec("boss")), "t", rounds, fn)
    assert fn.calls == []


def test_without_any_runner_the_call_fails_before_reading_json():
    # A fresh interpreter: the registered runner of other tests lives for the process.
    script = (
        "import kel_runtime as k\n"
        "for call in (lambda: k.run_swarm('x', '{', 't'), lambda: k.run_pipeline('{', 't', None),\n"
        "             lambda: k.run_supervisor('{', '{', 't', 0), lambda: k.run_map_reduce('', '', 't', ''),\n"
        "             lambda: k.run_vote('{', 't', synthesizer_json='{')):\n"
        "    try:\n"
        "        call()\n"
        "    except RuntimeError as e:\n"
        "        print(type(e).__name__, e)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env={"PYTHONPATH": str(MODULE_DIR)})
    assert done.stderr == ""
    assert done.stdout.splitlines() == [
        "RuntimeError no agent runner: pass agent_fn or call register_agent_runner() first"] * 5


def test_the_registered_runner_is_used_and_agent_fn_wins_over_it(kel):
    registered, given = Recorder({"a": "registered"}), Recorder({"a": "given"})
    kel.register_agent_runner(registered)
    out = json.loads(kel.run_pipeline(specs("a"), "t"))
    assert out["final_answer"] == "registered"
    out = json.loads(kel.run_pipeline(specs("a"), "t", agent_fn=given))
    assert out["final_answer"] == "given"
    assert len(registered.calls) == 1 and len(given.calls) == 1


@pytest.mark.parametrize("form", ["agent_fn", "registered runner"])
def test_a_failing_reducer_raises_after_the_mappers_ran(kel, form):
    fn = Recorder({"m_1": ValueError("mapper down"), "r": RuntimeError("reducer down")})
    args = (json.dumps(spec("m")), json.dumps(spec("r")), "t", '["x", "y"]')
    with pytest.raises(RuntimeError) as error:
        if form == "agent_fn":
            kel.run_map_reduce(*args, fn)
        else:
            kel.register_agent_runner(fn)
            kel.run_map_reduce(*args)
    assert str(error.value) == ("map_reduce error: agent 'r' failed: "
                                "Python agent error: RuntimeError: reducer down")
    assert fn.names() == ["m_0", "m_1", "r"], "a failing mapper stays data; the reducer still runs"
    assert fn.calls[-1][0] == "r"


def test_another_python_thread_runs_while_agents_run(kel):
    started, release = threading.Event(), threading.Event()
    result = {}

    def agent_fn(spec_json, task):
        started.set()
        assert release.wait(30)
        return reply(json.loads(spec_json)["name"], "done")

    caller = threading.Thread(target=lambda: result.setdefault(
        "out", kel.run_swarm("parallel", specs("a"), "t", agent_fn)))
    caller.start()
    assert started.wait(30), "the agent never started: the call kept the interpreter lock"
    assert kel.verify('{"actions":[]}')  # this thread runs module code meanwhile
    release.set()
    caller.join(30)
    assert json.loads(result["out"])["final_summary"] == "done"


@pytest.fixture
def long_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(100)  # the lock changes hands only when a callback gives it back
    yield
    sys.setswitchinterval(previous)


def test_parallel_agents_run_on_worker_threads_one_at_a_time(kel, long_switch_interval):
    in_flight, most, threads = [0], [0], {}

    def agent_fn(spec_json, task):
        in_flight[0] += 1
        most[0] = max(most[0], in_flight[0])
        name = json.loads(spec_json)["name"]
        threads[name] = threading.get_ident()
        sum(range(20000))  # pure Python: the interpreter lock is held throughout
        in_flight[0] -= 1
        return reply(name, "x")

    names = [f"a{i}" for i in range(16)]
    kel.run_swarm("parallel", specs(*names), "t", agent_fn)
    kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t", json.dumps(names), agent_fn)
    assert most[0] == 1
    workers = {thread for name, thread in threads.items() if name != "r"}
    assert len(workers) >= 2 and threading.get_ident() not in workers
    assert threads["r"] == threading.get_ident(), "the reducer runs on the calling thread"


PARALLEL_CALLS = {
    "swarm": lambda kel, names, fn: kel.run_swarm("parallel", specs(*names), "t", fn),
    "map_reduce": lambda kel, names, fn: kel.run_map_reduce(json.dumps(spec("m")), json.dumps(spec("r")), "t",
                                                            json.dumps(names), fn),
}


@pytest.mark.parametrize("call", PARALLEL_CALLS.values(), ids=PARALLEL_CALLS)
def test_parallel_agents_that_release_the_lock_run_at_the_same_time(kel, call):
    """Each agent waits until all are inside agent_fn: none may wait behind one that is waiting."""
    names = ["a", "b", "c", "d"]
    meeting = threading.Barrier(len(names), timeout=30)

    def agent_fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        if name != "r":
            meeting.wait()  # releases the interpreter lock meanwhile
        return reply(name, "met")

    out = json.loads(call(kel, names, agent_fn))
    outputs = out.get("outputs") or out["map_outputs"]
    assert [o["error"] for o in outputs] == [None] * len(names)


@pytest.mark.parametrize("call", PARALLEL_CALLS.values(), ids=PARALLEL_CALLS)
def test_many_quick_parallel_agents_each_run_once_with_their_own_reply(kel, call):
    names = [f"n{i}" for i in range(3000)]
    fn = Recorder()
    out = json.loads(call(kel, names, fn))
    outputs = out.get("outputs") or out["map_outputs"]
    expected = [f"m_{i}" for i in range(len(names))] if "map_outputs" in out else names
    assert [o["name"] for o in outputs] == expected
    assert all(o["answer"] == f"{o['name']} answered" for o in outputs)
    assert sorted(name for name in fn.names() if name != "r") == sorted(expected)


def test_sequential_agents_and_synthesizers_run_on_the_calling_thread(kel):
    fn = Recorder()
    kel.run_swarm("sequential", specs("a", "b"), "t", fn, json.dumps(spec("syn")))
    kel.run_pipeline(specs("c"), "t", fn)
    assert fn.names() == ["a", "b", "c", "syn"]
    assert {thread for _, _, thread in fn.calls} == {threading.get_ident()}
    assert fn.calls[1][1] == "t\n\nPrior agents' findings:\n- a: a answered"


def test_each_agent_gets_its_own_prompt_whether_earlier_ones_were_kept_or_dropped(kel):
    """Successive prompts extend one another; one agent_fn keeps every other task it was handed."""
    answers = {"a": "é", "b": "plain", "c": "日本", "d": "😀", "e": "end"}
    received, kept = [], []

    def agent_fn(spec_json, task):
        name = json.loads(spec_json)["name"]
        received.append(task.encode())
        if len(received) % 2:
            kept.append(task)
        return reply(name, answers[name])

    kel.run_swarm("sequential", specs(*answers), "t", agent_fn)
    prompts, lines = ["t"], []
    for name in list(answers)[:-1]:
        lines.append(f"- {name}: {answers[name]}")
        prompts.append("t\n\nPrior agents' findings:\n" + "\n".join(lines))
    assert [text.decode() for text in received] == prompts
    assert kept == prompts[::2]
    handed = []

    def same_task(spec_json, task):
        handed.append(task)
        return reply(json.loads(spec_json)["name"], "ok")

    kel.run_swarm("parallel", specs("x", "y", "z"), "same task", same_task)
    assert handed == ["same task"] * 3
