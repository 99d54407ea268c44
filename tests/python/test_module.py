"""The module's public face: names, class properties, signatures, docstrings."""
import inspect

import pytest

EXPECTED_ALL = ["KelRuntime", "execute", "verify", "simulate", "optimize", "equivalent",
                "register_agent_runner", "run_swarm", "run_pipeline", "run_supervisor",
                "run_map_reduce", "run_vote", "create_task", "run_task", "run_task_loop",
                "ensure_dream_task", "rank_proposals"]

METHOD_SIGNATURES = {
    "register_agent_basics": "()",
    "state_set": "(key, value_json)",
    "state_get": "(key)",
    "state_exists": "(key)",
    "state_snapshot": "()",
    "state_keys": "()",
    "register_tool": "(name)",
    "register_policy": "(name, rule, target=None, key=None, pattern=None, value_json=None)",
    "set_replan_config": "(max_replans, delay_ms=None)",
    "event_count": "()",
    "verify_proposal": "(proposal_json)",
    "execute_proposal": "(proposal_json, tool_fn)",
}

FUNCTION_SIGNATURES = {
    "execute": "(proposal_json, tool_names, tool_fn)",
    "verify": "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)",
    "simulate": "(proposal_json, initial_state_json=None)",
    "optimize": "(proposal_json)",
    "equivalent": "(p1_json, p2_json)",
    "register_agent_runner": "(agent_fn)",
    "run_swarm": "(mode, agents_json, task, agent_fn=None, synthesizer_json=None)",
    "run_pipeline": "(stages_json, task, agent_fn=None)",
    "run_supervisor": "(workers_json, supervisor_json, task, max_rounds, agent_fn=None)",
    "run_map_reduce": "(mapper_json, reducer_json, task, items_json, agent_fn=None)",
    "run_vote": "(agents_json, task, agent_fn=None, synthesizer_json=None)",
    "create_task": "(name, prompt, trigger=None, schedule=None, system_prompt=None)",
    "run_task": "(task_json, agent_fn=None)",
    "run_task_loop": "(task_json, agent_fn=None, max_iterations=None)",
    "ensure_dream_task": "()",
    "rank_proposals": "(candidates_json, tools=None, cost_weight=None)",
}


def test_all_lists_the_class_then_the_functions_in_order(kel):
    assert kel.__all__ == EXPECTED_ALL
    assert kel.__doc__ == ""


@pytest.mark.parametrize("name,signature", METHOD_SIGNATURES.items())
def test_method_signature(runtime, name, signature):
    assert str(inspect.signature(getattr(runtime, name))) == signature


@pytest.mark.parametrize("name,signature", FUNCTION_SIGNATURES.items())
def test_function_signature(kel, name, signature):
    assert str(inspect.signature(getattr(kel, name))) == signature


def test_methods_are_published_in_class_order(kel):
    names = [n for n in vars(kel.KelRuntime) if n in METHOD_SIGNATURES]
    assert names == list(METHOD_SIGNATURES)


@pytest.mark.parametrize("name,doc", [
    ("event_count", "Count of events in the runtime's execution log."),
    ("set_replan_config", "Set replan configuration on this runtime.\n"
                          "max_replans: 0 = disabled (default). delay_ms: delay between attempts."),
    ("verify_proposal", "Verify a proposal against this runtime's current state and registered tools.\n"
                        "Returns JSON: {valid, issues, simulated_state}."),
    ("execute_proposal", "Execute a proposal using this runtime's state, policies, and tools.\n"
                         "The Python callback receives `{\"tool\":\"name\",\"params\":{...}}` as a JSON string\n"
                         "and must return a JSON string."),
])
def test_method_docstring(kel, name, doc):
    assert getattr(kel.KelRuntime, name).__doc__ == doc


def test_function_docstrings(kel):
    assert kel.rank_proposals.__doc__ == (
        "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal.")
    assert kel.register_agent_runner.__doc__.endswith("Replacing an existing\nrunner is allowed \u2014 the old one is dropped.")
    assert kel.KelRuntime.register_policy.__doc__.splitlines()[1] == (
        'rule types: "deny_tool", "deny_tool_param", "require_state"')


def test_class_reports_empty_signature_and_is_final_without_dict(kel, runtime):
    assert str(inspect.signature(kel.KelRuntime)) == "()"
    assert kel.KelRuntime.__name__ == "KelRuntime"
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (kel.KelRuntime,), {})
    assert not hasattr(runtime, "__dict__")
    with pytest.raises(AttributeError):
        runtime.extra = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(runtime)


@pytest.mark.parametrize("args,kwargs,message", [
    ((1,), {}, "KelRuntime.__new__() takes 0 positional arguments but 1 was given"),
    ((), {"x": 1}, "KelRuntime.__new__() got an unexpected keyword argument 'x'"),
])
def test_constructor_takes_no_arguments(kel, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        kel.KelRuntime(*args, **kwargs)
    assert str(error.value) == message


def test_methods_without_parameters_refuse_arguments(runtime):
    with pytest.raises(TypeError):
        runtime.state_keys(1)


def test_method_refuses_an_object_of_another_type(kel):
    with pytest.raises(TypeError):
        kel.KelRuntime.state_keys(object())


def test_help_renders_the_module(kel):
    import pydoc

    text = pydoc.render_doc(kel, renderer=pydoc.plaintext)
    assert "class KelRuntime(builtins.object)" in text
    assert "execute_proposal(self, /, proposal_json, tool_fn)" in text
    assert "rank_proposals(candidates_json, tools=None, cost_weight=None)" in text
