"""Running proposals from Python: execute_proposal and execute with a Python tool_fn."""
import json
import threading

import pytest

from conftest import assertion, proposal, tool, write


def results(text):
    return json.loads(text)["results"]


@pytest.fixture
def lookup(runtime):
    runtime.register_tool("lookup")
    return runtime


def test_tool_fn_receives_name_and_compact_parameters_and_its_reply_is_the_output(lookup):
    calls = []

    def tool_fn(name, params):
        calls.append((name, params))
        return json.dumps({"echo": json.loads(params)})

    out = results(lookup.execute_proposal(proposal(tool("t", "lookup", {"q": "x", "n": 1.0})), tool_fn))
    assert calls == [("lookup", '{"n":1.0,"q":"x"}')]
    assert out[0]["status"] == "succeeded" and out[0]["output"] == {"echo": {"n": 1.0, "q": "x"}}


class Boom(Exception):
    pass


def raise_value_error(name, params):
    raise ValueError("boom")


@pytest.mark.parametrize("tool_fn,error", [
    (raise_value_error, "Python tool error: ValueError: boom"),
    (lambda name, params: 42, "Python tool error: TypeError: 'int' object cannot be converted to 'str'"),
    (lambda name, params: "not json", "invalid tool result JSON: expected ident at line 1 column 2"),
    (lambda name: "1", "Python tool error: TypeError: <lambda>() takes 1 positional argument but 2 were given"),
    (lambda name, params: (_ for _ in ()).throw(Boom()), "Python tool error: Boom: "),
])
def test_failing_tool_fn_becomes_the_action_error(lookup, tool_fn, error):
    [result] = results(lookup.execute_proposal(proposal(tool("t", "lookup")), tool_fn))
    assert (result["status"], result["error"]) == ("failed", error)


@pytest.mark.parametrize("reply,output", [("42", 42), ('"s"', "s"), ("null", None), ("[1, {}]", [1, {}])])
def test_any_json_reply_is_a_result(lookup, reply, output):
    [result] = results(lookup.execute_proposal(proposal(tool("t", "lookup")), lambda n, p: reply))
    assert result["output"] == output


def test_small_proposal_state_tool_assertion_and_rollback(lookup):
    text = proposal(
        write("w", "count", 1),
        tool("t", "lookup", {"q": "a"}, state_dependencies=["count"]),
        assertion("ok", "count", 1, state_dependencies=["count"]),
        assertion("bad", "count", 2, state_dependencies=["count"]),
    )
    out = results(lookup.execute_proposal(text, lambda n, p: '"found"'))
    assert [r["status"] for r in out] == ["succeeded", "succeeded", "succeeded", "failed"]
    assert out[3]["error"] == "assertion failed: state['count'] = Number(1), expected Number(2)"
    assert lookup.state_exists("count") is False  # the aborting failure rolled the run back


def test_retry_calls_tool_fn_again(lookup):
    attempts = []

    def flaky(name, params):
        attempts.append(name)
        if len(attempts) == 1:
            raise RuntimeError("first attempt fails")
        return '"ok"'

    action = tool("t", "lookup", failure_behavior="retry", max_retries=2)
    out = json.loads(lookup.execute_proposal(proposal(action), flaky))
    assert len(attempts) == 2
    assert out["results"][0]["status"] == "succeeded"
    assert out["cost"]["retries"] == 1


def test_unreadable_proposal_keeps_the_installed_callback(lookup):
    seen = []
    lookup.execute_proposal(proposal(tool("t", "lookup")), lambda n, p: seen.append("A") or "1")
    with pytest.raises(ValueError) as error:
        lookup.execute_proposal("{", lambda n, p: seen.append("B") or "1")
    assert str(error.value) == "invalid proposal JSON: EOF while parsing an object at line 1 column 1"
    assert seen == ["A"]


def test_execute_uses_a_private_runtime_per_call(kel):
    text = proposal(write("w", "k", 1), tool("t", "lookup"))
    out = results(kel.execute(text, ["lookup", "lookup"], lambda n, p: '"done"'))
    assert [r["status"] for r in out] == ["succeeded", "succeeded"]
    [read] = results(kel.execute(proposal({"id": "r", "type": "state_read", "parameters": {"key": "k"}}), [],
                                 lambda n, p: "1"))
    assert read["output"] is None


def test_execute_without_tool_names_rejects_tool_calls_and_never_calls_tool_fn(kel):
    called = []
    [result] = results(kel.execute(proposal(tool("t", "lookup")), [], lambda n, p: called.append(n) or "1"))
    assert result["status"] == "rejected" and called == []


def test_execute_reports_unreadable_proposal_without_prefix(kel):
    with pytest.raises(ValueError) as error:
        kel.execute("{", [], None)
    assert str(error.value) == "EOF while parsing an object at line 1 column 1"


def test_synchronous_methods_work_inside_tool_fn(lookup):
    def tool_fn(name, params):
        lookup.state_set("from_tool", "true")
        return lookup.state_get("from_tool")

    [result] = results(lookup.execute_proposal(proposal(tool("t", "lookup")), tool_fn))
    assert result["output"] is True


def test_interpreter_lock_is_released_while_a_proposal_waits(lookup):
    """During the back-off before a retry another Python thread runs."""
    attempts = []
    go = threading.Event()
    seen_by_other_thread = []

    def other_thread():
        go.wait()
        seen_by_other_thread.append(len(attempts))

    def tool_fn(name, params):
        attempts.append(name)
        if len(attempts) == 1:
            go.set()
            raise RuntimeError("retry me")
        return "1"

    watcher = threading.Thread(target=other_thread)
    watcher.start()
    lookup.execute_proposal(proposal(tool("t", "lookup", failure_behavior="retry", max_retries=1)), tool_fn)
    watcher.join()
    assert seen_by_other_thread == [1]


def test_runs_on_one_runtime_do_not_overlap_and_each_uses_its_own_tool_fn(lookup):
    log = []

    def make(tag):
        return lambda name, params: log.append((tag, json.loads(params)["owner"])) or "null"

    def run(tag):
        for i in range(20):
            text = proposal(tool(f"{tag}{i}a", "lookup", {"owner": tag}), tool(f"{tag}{i}b", "lookup", {"owner": tag}))
            lookup.execute_proposal(text, make(tag))

    threads = [threading.Thread(target=run, args=(tag,)) for tag in "AB"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(tag == owner for tag, owner in log)
    assert all(log[i] == log[i + 1] for i in range(0, len(log), 2))  # the two calls of one run are adjacent


def builtin_calls(path):
    return proposal(tool("c", "calculate", {"expression": "6*7"}), tool("r", "read_file", {"path": str(path)}))


def test_tool_fn_none_lets_the_built_in_tools_answer(kel, tmp_path):
    note = tmp_path / "note.txt"
    note.write_text("hello\n")
    runtime = kel.KelRuntime()
    runtime.register_agent_basics()
    runs = [
        runtime.execute_proposal(builtin_calls(note), None),
        kel.execute(builtin_calls(note), ["calculate", "read_file"], None),
    ]
    for text in runs:
        calculated, read = results(text)
        assert calculated["status"] == "succeeded" and calculated["output"]["result"] == 42.0
        assert read["status"] == "succeeded" and read["output"]["content"] == "hello\n"


def test_tool_fn_none_replaces_an_installed_callback(lookup):
    lookup.execute_proposal(proposal(tool("t", "lookup")), lambda n, p: '"from python"')
    [result] = results(lookup.execute_proposal(proposal(tool("t", "lookup", {"q": "again"})), None))
    assert result["status"] == "failed" and result["error"] == "no handler for tool 'lookup'"
