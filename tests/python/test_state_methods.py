"""State, tool, replanning and event methods."""
import json

import pytest

from conftest import proposal, write


def test_missing_key_and_key_holding_null_both_read_null(runtime):
    assert runtime.state_get("k") == "null"
    assert runtime.state_exists("k") is False
    runtime.state_set("k", "null")
    assert runtime.state_get("k") == "null"
    assert runtime.state_exists("k") is True


@pytest.mark.parametrize("text,stored", [
    ('"x"', '"x"'),
    ('{"b": 1, "a": [1.0, 2]}', '{"a":[1.0,2],"b":1}'),
    ("1e20", "1e20"),
    (" true ", "true"),
])
def test_state_round_trip_is_compact_with_sorted_keys(runtime, text, stored):
    runtime.state_set("k", text)
    assert runtime.state_get("k") == stored


@pytest.mark.parametrize("text,message", [
    ("x", "expected value at line 1 column 1"),
    ('{"a": 1,}', "trailing comma at line 1 column 9"),
    ("1 2", "trailing characters at line 1 column 3"),
])
def test_state_set_with_bad_json_raises_the_bare_reader_message(runtime, text, message):
    runtime.state_set("k", '"before"')
    with pytest.raises(ValueError) as error:
        runtime.state_set("k", text)
    assert str(error.value) == message
    assert runtime.state_get("k") == '"before"'


def test_snapshot_and_keys(runtime):
    assert runtime.state_snapshot() == "{}"
    assert runtime.state_keys() == []
    runtime.state_set("a", '{"z": 1, "y": 2}')
    runtime.state_set("b", "2")
    assert json.loads(runtime.state_snapshot()) == {"a": {"y": 2, "z": 1}, "b": 2}
    assert '"a":{"y":2,"z":1}' in runtime.state_snapshot()
    assert sorted(runtime.state_keys()) == ["a", "b"]


def test_proposal_writes_are_seen_by_the_state_methods_and_python_writes_by_proposals(runtime):
    runtime.state_set("seed", "1")
    result = json.loads(runtime.execute_proposal(
        proposal(write("w", "out", {"n": 1}), {"id": "r", "type": "state_read", "parameters": {"key": "seed"}}),
        lambda name, params: "null"))
    assert [r["status"] for r in result["results"]] == ["succeeded", "succeeded"]
    assert result["results"][1]["output"] == 1
    assert runtime.state_get("out") == '{"n":1}'
    assert "out" in runtime.state_keys()


def test_event_count_grows_with_proposals_only(runtime):
    assert runtime.event_count() == 0
    runtime.state_set("k", "1")
    assert runtime.event_count() == 0
    runtime.execute_proposal(proposal(write("w", "k", 2)), lambda n, p: "null")
    first = runtime.event_count()
    assert first > 0
    runtime.execute_proposal(proposal(write("w2", "k", 3)), lambda n, p: "null")
    assert runtime.event_count() > first


def test_registered_tools_are_known_to_verification(runtime):
    text = proposal({"id": "t", "type": "tool_call", "tool": "lookup", "parameters": {}})
    assert json.loads(runtime.verify_proposal(text))["valid"] is False
    runtime.register_tool("lookup")
    runtime.register_tool("lookup")
    assert json.loads(runtime.verify_proposal(text)) == {"issues": [], "simulated_state": {}, "valid": True}


def test_agent_basics_registers_the_seven_built_in_tools(runtime):
    names = ["read_file", "list_dir", "find_files", "grep_files", "calculate", "write_file", "edit_file"]
    text = proposal(*[{"id": n, "type": "tool_call", "tool": n, "parameters": {}} for n in names])
    before = json.loads(runtime.verify_proposal(text))["issues"]
    assert {i["action_id"] for i in before if i["severity"] == "error"} == set(names)
    runtime.register_agent_basics()
    after = json.loads(runtime.verify_proposal(text))["issues"]
    assert not [i for i in after if "not registered" in i["message"]]


def test_set_replan_config_accepts_in_range_values(runtime):
    runtime.set_replan_config(2)
    runtime.set_replan_config(0, delay_ms=4294967295)
