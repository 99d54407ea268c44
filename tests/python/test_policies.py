"""Policy rules registered from Python, as the engine applies them."""
import json

import pytest

from conftest import proposal, tool


def run(runtime, *actions):
    result = json.loads(runtime.execute_proposal(proposal(*actions), lambda name, params: "true"))
    return [(r["status"], r.get("error")) for r in result["results"]]


@pytest.fixture
def tools(runtime):
    for name in ["shell", "shell2", "fetch_page", "other"]:
        runtime.register_tool(name)
    return runtime


@pytest.mark.parametrize("rule", ["Deny_tool", "deny_tool ", "", "allow"])
def test_unknown_rule_type_is_refused_and_nothing_registered(tools, rule):
    with pytest.raises(ValueError) as error:
        tools.register_policy("p", rule, target="shell")
    assert str(error.value) == f"unknown rule type: {rule}"
    assert run(tools, tool("a", "shell")) == [("succeeded", None)]


def test_deny_tool_matches_the_exact_tool_name(tools):
    tools.register_policy("no-shell", "deny_tool", target="shell")
    assert run(tools, tool("a", "shell"), tool("b", "shell2"), {"id": "c", "type": "state_write",
                                                                "parameters": {"key": "k", "value": 1}}) == [
        ("rejected", "policy 'no-shell': tool 'shell' denied by policy"),
        ("succeeded", None),
        ("succeeded", None),
    ]


@pytest.mark.parametrize("params,pattern,status", [
    ({"address": "http://internal/x"}, "internal", "rejected"),
    ({"other": "internal"}, "internal", "succeeded"),
    ({}, "internal", "succeeded"),
    ({"address": 15}, "5", "rejected"),
    ({"address": 2.5}, "5", "rejected"),
    ({"address": {"b": 1, "a": 2}}, '{"a":2', "rejected"),
    ({"address": "anything"}, None, "rejected"),
    ({"address": "INTERNAL"}, "internal", "succeeded"),
])
def test_deny_tool_param_matches_the_parameter_text(tools, params, pattern, status):
    tools.register_policy("no-internal", "deny_tool_param", target="fetch_page", key="address", pattern=pattern)
    [(got, error)] = run(tools, tool("a", "fetch_page", params))
    assert got == status
    if status == "rejected":
        assert error == f"policy 'no-internal': param 'address' matches denied pattern '{pattern or ''}'"
    assert run(tools, tool("b", "other", params))[0][0] == "succeeded"


@pytest.mark.parametrize("value_json,state,passes", [
    ('"safe"', '"safe"', True),
    ('"safe"', '"unsafe"', False),
    ('"safe"', None, False),
    ("safe", "null", True),      # unreadable value_json expects null
    ("safe", None, False),
    (None, "null", True),
    ("1", "1.0", False),         # integers and floats never compare equal
    ('{"b":1,"a":2}', '{"a":2,"b":1}', True),
])
def test_require_state(tools, value_json, state, passes):
    if state is not None:
        tools.state_set("mode", state)
    tools.register_policy("mode-safe", "require_state", key="mode", value_json=value_json)
    [(status, error)] = run(tools, tool("a", "other"))
    if passes:
        assert status == "succeeded"
    else:
        expected = json.dumps(json.loads(value_json), separators=(",", ":"), sort_keys=True) \
            if value_json not in (None, "safe") else "null"
        assert (status, error) == ("rejected", f"policy 'mode-safe': state['mode'] must be {expected}")


def test_rules_of_one_name_all_apply_in_registration_order(tools):
    tools.register_policy("p", "deny_tool", target="shell")
    tools.register_policy("p", "deny_tool_param", target="shell", key="cmd", pattern="rm")
    assert run(tools, tool("a", "shell", {"cmd": "rm -rf"})) == [
        ("rejected", "policy 'p': tool 'shell' denied by policy; policy 'p': param 'cmd' matches denied pattern 'rm'"),
    ]
