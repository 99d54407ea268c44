"""Argument binding and conversion: the exact TypeError and OverflowError texts, and the
ValueErrors of path arguments holding NUL and of formats outside the known ones."""
import json

import pytest

from inference_support import home  # noqa: F401


def call(kel, target, name, *args, **kwargs):
    owner = kel.KelRuntime() if target == "method" else kel
    return getattr(owner, name)(*args, **kwargs)


@pytest.mark.parametrize("target,name,args,kwargs,message", [
    # too many positional arguments, without and with optional parameters
    ("method", "state_get", ("a", "b"), {}, "KelRuntime.state_get() takes 1 positional arguments but 2 were given"),
    ("function", "simulate", ("{}", None, 3), {},
     "simulate() takes from 1 to 2 positional arguments but 3 were given"),
    ("function", "optimize", ("a", "b"), {}, "optimize() takes 1 positional arguments but 2 were given"),
    # keywords
    ("method", "state_set", ("k", "1"), {"colour": 1}, "KelRuntime.state_set() got an unexpected keyword argument 'colour'"),
    ("method", "state_set", ("k",), {"key": "k", "value_json": "1"},
     "KelRuntime.state_set() got multiple values for argument 'key'"),
    # missing, joined for one, two and three names
    ("method", "state_set", ("k",), {}, "KelRuntime.state_set() missing 1 required positional argument: 'value_json'"),
    ("function", "equivalent", (), {}, "equivalent() missing 2 required positional arguments: 'p1_json' and 'p2_json'"),
    ("function", "execute", (), {},
     "execute() missing 3 required positional arguments: 'proposal_json', 'tool_names', and 'tool_fn'"),
    ("function", "execute", (), {"tool_names": []},
     "execute() missing 2 required positional arguments: 'proposal_json' and 'tool_fn'"),
    # wrong types
    ("method", "state_get", (1,), {}, "argument 'key': 'int' object cannot be converted to 'str'"),
    ("method", "state_get", (None,), {}, "argument 'key': 'NoneType' object cannot be converted to 'str'"),
    ("function", "execute", ("{}", "lookup", None), {}, "argument 'tool_names': Can't extract `str` to `Vec`"),
    ("function", "execute", ("{}", 5, None), {}, "argument 'tool_names': 'int' object cannot be converted to 'Sequence'"),
    ("function", "execute", ("{}", ["a", 2], None), {},
     "argument 'tool_names': 'int' object cannot be converted to 'str'"),
    ("method", "set_replan_config", ("2",), {},
     "argument 'max_replans': 'str' object cannot be interpreted as an integer"),
    ("function", "rank_proposals", ("[]", None, "high"), {}, "argument 'cost_weight': must be real number, not str"),
    # two wrong: the first in parameter order is named, whatever order the keywords came in
    ("method", "state_set", (1, 2), {}, "argument 'key': 'int' object cannot be converted to 'str'"),
    ("method", "state_set", (), {"value_json": 2, "key": 1},
     "argument 'key': 'int' object cannot be converted to 'str'"),
    ("function", "verify", ("{}", 1, 2), {},
     "argument 'initial_state_json': 'int' object cannot be converted to 'str'"),
])
def test_type_errors(kel, target, name, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        call(kel, target, name, *args, **kwargs)
    assert type(error.value) is TypeError
    assert str(error.value) == message


AGENTS = '[{"name": "a", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}]'
AGENT = '{"name": "a", "system_prompt": "", "tools": [], "max_turns": 1, "metadata": {}}'
TASK = '{"id": "t", "name": "t", "prompt": "p"}'


@pytest.mark.parametrize("target,name,args,parameter,given", [
    ("method", "execute_proposal", ('{"actions": []}', 7), "tool_fn", "int"),
    ("function", "execute", ('{"actions": []}', [], "x"), "tool_fn", "str"),
    ("method", "infer_stream", ("hello", 7), "on_event", "int"),
    ("method", "infer_stream", ("hello", None), "on_event", "NoneType"),
    ("function", "register_agent_runner", (7,), "agent_fn", "int"),
    ("function", "register_agent_runner", (None,), "agent_fn", "NoneType"),
    ("function", "run_swarm", ("parallel", AGENTS, "task", "x"), "agent_fn", "str"),
    ("function", "run_pipeline", (AGENTS, "task", 7), "agent_fn", "int"),
    ("function", "run_supervisor", (AGENTS, AGENT, "task", 1, 7), "agent_fn", "int"),
    ("function", "run_map_reduce", (AGENT, AGENT, "task", "[]", 7), "agent_fn", "int"),
    ("function", "run_vote", (AGENTS, "task", 7), "agent_fn", "int"),
    ("function", "run_task", (TASK, 7), "agent_fn", "int"),
    ("function", "run_task_loop", (TASK, 7), "agent_fn", "int"),
])
def test_a_callback_that_cannot_be_called_is_refused_when_the_call_is_made(kel, target, name, args,
                                                                           parameter, given):
    kel.register_agent_runner(lambda spec_json, task: json.dumps(
        {"name": "a", "answer": "kept", "turns": 1, "tool_calls": 0, "duration_ms": 0.0}))
    with pytest.raises(TypeError) as error:
        call(kel, target, name, *args)
    assert type(error.value) is TypeError
    assert str(error.value) == f"argument '{parameter}': '{given}' object is not callable"
    if name == "register_agent_runner":  # the stored runner is still the one before
        assert json.loads(kel.run_vote(AGENTS, "task"))["winner"] == "kept"


def test_a_failed_conversion_ends_the_call_before_later_arguments_are_converted(runtime):
    converted = []

    class Counted:
        def __index__(self):
            converted.append(self)
            return 5

    with pytest.raises(TypeError, match="argument 'max_replans'"):
        runtime.set_replan_config(delay_ms=Counted(), max_replans="2")
    assert converted == []
    runtime.set_replan_config(Counted(), delay_ms=Counted())
    assert len(converted) == 2


def test_unknown_keyword_is_refused_before_any_work(runtime):
    with pytest.raises(TypeError):
        runtime.state_set("k", "1", bogus=True)
    assert runtime.state_exists("k") is False


@pytest.mark.parametrize("value,message", [
    (-1, "can't convert negative int to unsigned"),
    (2**32, "out of range integral type conversion attempted"),
    (2**64, "int too big to convert"),
])
def test_u32_out_of_range_is_overflow_and_changes_nothing(runtime, value, message):
    with pytest.raises(OverflowError, match=message):
        runtime.set_replan_config(value)
    with pytest.raises(OverflowError, match=message):
        runtime.set_replan_config(1, delay_ms=value)


def test_u64_parameter_takes_the_full_range(kel):
    with pytest.raises(OverflowError):
        kel.verify('{"id":"p","actions":[]}', max_actions=-1)
    assert kel.verify('{"id":"p","actions":[]}', max_actions=2**64 - 1)


def test_integer_like_and_bool_values_are_accepted(runtime):
    class Seven:
        def __index__(self):
            return 7

    runtime.set_replan_config(Seven(), delay_ms=True)


@pytest.mark.parametrize("names", [("lookup",), ["lookup"], (n for n in ["lookup"])])
def test_any_sequence_of_str_is_a_list_of_text(kel, names):
    if not hasattr(names, "__len__"):
        with pytest.raises(TypeError, match="'generator' object cannot be converted to 'Sequence'"):
            kel.execute('{"id":"p","actions":[]}', names, None)
        return
    kel.execute('{"id":"p","actions":[]}', names, None)


def test_none_for_an_optional_parameter_is_the_same_as_omitting_it(kel):
    p = '{"id":"p","actions":[]}'
    assert kel.verify(p, None, None, None) == kel.verify(p)


def test_lone_surrogate_is_an_encoding_error(runtime):
    with pytest.raises(UnicodeEncodeError):
        runtime.state_get("\ud800")


NUL_PATH = "/tmp/kel-nul-probe/mem.json\x00b"
NUL_REFUSAL = f"invalid path '{NUL_PATH}': file name contained an unexpected NUL byte"


@pytest.mark.parametrize("name,args,kwargs", [
    ("persist_memory", (NUL_PATH,), {}),
    ("load_memory", (NUL_PATH,), {}),
    ("transcribe", (NUL_PATH,), {}),
    ("synthesize", ("hi",), {"output_path": NUL_PATH}),
    ("synthesize", ("hi",), {"reference_audio_path": NUL_PATH}),
])
def test_a_path_argument_holding_nul_is_a_value_error(kel, home, name, args, kwargs):
    """The system calls would stop at the NUL and act on another file than the one named."""
    with pytest.raises(ValueError) as error:
        getattr(kel.KelRuntime(), name)(*args, **kwargs)
    assert str(error.value) == NUL_REFUSAL
    assert not (home / ".kel").exists()  # refused before the engine was built


def test_a_watch_path_holding_nul_is_a_value_error(kel):
    task = json.loads(kel.create_task("watch", "x", trigger="file_watch"))
    task["watch_path"] = NUL_PATH
    with pytest.raises(ValueError) as error:
        kel.run_task_loop(json.dumps(task), agent_fn=lambda spec, text: "{}")
    assert str(error.value) == NUL_REFUSAL


@pytest.mark.parametrize("fmt", ["../../../../planted", "/tmp/planted", "wav/x", "ogg", "",
                                 "x" * 1000])
def test_synthesize_takes_only_the_known_formats(kel, home, tmp_path, monkeypatch, fmt):
    scratch = tmp_path / "a" / "b" / "c" / "d" / "e"
    scratch.mkdir(parents=True)
    monkeypatch.setenv("TMPDIR", str(scratch))
    with pytest.raises(ValueError) as error:
        kel.KelRuntime().synthesize("hi", format=fmt)
    quoted = fmt if len(fmt) <= 256 else fmt[:256] + " [cut]"
    assert str(error.value) == (f"unknown audio format '{quoted}': "
                                "expected one of wav, mp3, pcm, m4a, flac")
    assert [p for p in tmp_path.rglob("*") if p.is_file()] == []
