"""Checking proposals without running them: verify_proposal and the module functions."""
import json

import pytest

from conftest import proposal, tool, write

PROPOSAL = proposal(write("w1", "b", 1), write("w2", "a", {"y": 1, "x": 2}), tool("t", "lookup"))


def test_verify_proposal_sees_live_state_and_registered_tools(runtime):
    runtime.state_set("live", "true")
    out = json.loads(runtime.verify_proposal(PROPOSAL))
    assert list(out) == ["issues", "simulated_state", "valid"]
    assert out["valid"] is False
    assert [(i["action_id"], i["severity"]) for i in out["issues"]] == [("t", "error")]
    assert out["simulated_state"] == {"a": {"x": 2, "y": 1}, "b": 1, "live": True}
    runtime.register_tool("lookup")
    assert json.loads(runtime.verify_proposal(PROPOSAL))["valid"] is True


@pytest.mark.parametrize("count,warned", [(30, False), (31, True)])
def test_verify_proposal_action_limit_is_30(runtime, count, warned):
    text = proposal(*[write(f"w{i}", f"k{i}", i) for i in range(count)])
    out = json.loads(runtime.verify_proposal(text))
    warning = (f"excessive actions: {count} (limit 30)", "warning")
    assert (warning in [(i["message"], i["severity"]) for i in out["issues"]]) is warned
    assert out["valid"] is True


def test_verify_function_reports_levels_and_conflicts(kel):
    out = json.loads(kel.verify(PROPOSAL, '{"z": 0}', ["lookup"]))
    assert list(out) == ["conflicts", "execution_levels", "issues", "simulated_state", "valid"]
    assert out["valid"] is True and out["simulated_state"] == {"a": {"x": 2, "y": 1}, "b": 1, "z": 0}
    many = proposal(*[write(f"w{i}", f"k{i}", i) for i in range(31)])
    assert json.loads(kel.verify(many))["issues"] and not json.loads(kel.verify(many, max_actions=31))["issues"]


def test_verify_lists_execution_levels_by_action_id(kel):
    text = proposal(write("w1", "k", 1), write("w2", "j", 2), write("w3", "k", 3))
    assert json.loads(kel.verify(text))["execution_levels"] == [["w1", "w2"], ["w3"]]


def test_simulate_and_optimize_return_json(kel):
    assert json.loads(kel.simulate(PROPOSAL)) == {"a": {"x": 2, "y": 1}, "b": 1}
    optimized = json.loads(kel.optimize(PROPOSAL))
    assert optimized["id"] == "p" and {a["id"] for a in optimized["actions"]} <= {"w1", "w2", "t"}


def test_equivalent_returns_a_bool(kel):
    assert kel.equivalent(PROPOSAL, PROPOSAL) is True
    assert kel.equivalent(PROPOSAL, proposal(write("w1", "b", 2))) is False


@pytest.mark.parametrize("call,message", [
    (lambda kel: kel.verify("{"), "invalid proposal JSON: EOF while parsing an object at line 1 column 1"),
    (lambda kel: kel.verify(PROPOSAL, "[1]"), "invalid state JSON: "),
    (lambda kel: kel.simulate("{", "{"), "invalid proposal JSON: "),
    (lambda kel: kel.optimize("[]"), "invalid proposal JSON: "),
    (lambda kel: kel.equivalent("{", "{"), "invalid proposal1 JSON: "),
    (lambda kel: kel.equivalent(PROPOSAL, "{"), "invalid proposal2 JSON: "),
    (lambda kel: kel.rank_proposals("{"), "invalid type: map, expected a sequence at line 1 column 0"),
])
def test_unreadable_input_raises_value_error(kel, call, message):
    with pytest.raises(ValueError) as error:
        call(kel)
    assert str(error.value).startswith(message)


def test_rank_proposals(kel):
    assert kel.rank_proposals("[]") == "[]"
    [one] = json.loads(kel.rank_proposals(f"[{PROPOSAL}]"))
    assert list(one)[:3] == ["index", "score", "validity"] and len(one) == 15
    assert one["index"] == 0 and one["historical_confidence"] == 1.0
    short, long_ = proposal(write("w", "k", 1)), PROPOSAL
    ranked = json.loads(kel.rank_proposals(f"[{long_},{short}]", tools=["other"]))
    assert [r["index"] for r in ranked] == [1, 0]  # the unknown tool makes candidate 0 score 0
    assert ranked[1]["score"] == 0 and ranked[1]["error_count"] == 1


@pytest.mark.parametrize("weight", [0, 0.0, -3, 7.5])
def test_rank_cost_weight_is_clamped(kel, weight):
    [scored] = json.loads(kel.rank_proposals(f"[{proposal(write('w', 'k', 1))}]", cost_weight=weight))
    if weight <= 0:
        assert scored["score"] == pytest.approx(scored["validity"] * 0.7 + 0.3)
    assert 0 <= scored["score"] <= 1
