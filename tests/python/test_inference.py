"""infer, infer_tracked and infer_stream against the fake provider and a tiny local model: the
requests they send, the result and event texts, callbacks that fail, streams that fail, the
memory a long one-line local prompt takes, and the one engine that concurrent first callers
share."""
import inspect
import json
import subprocess
import sys
import threading
import time

import pytest

from inference_support import (KEY_ENV, MODEL_ID, home, local_model,  # noqa: F401
                               openai_reply, openai_stream, remote, remote_schema, text_chunk,
                               tiny_model_tool)


def sent_body(provider, n=-1):
    return json.loads(provider.requests()[n]["body"])


@pytest.mark.parametrize("name, signature, doc", [
    ("infer", "(prompt, model=None, max_tokens=None)",
     "Generate text using a local Qwen3 model. Returns plain text."),
    ("infer_tracked", "(prompt, model=None, max_tokens=None)",
     "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata."),
    ("infer_stream", "(prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None)",
     "Stream inference events to a Python callback.\n"
     "Callback receives JSON event strings: {type:\"text\"|\"tool_start\"|\"tool_delta\"|\"done\", ...}.\n"
     "Returns final result JSON with accumulated text + tool_calls."),
])
def test_signatures_and_docstrings(kel, name, signature, doc):
    method = getattr(kel.KelRuntime(), name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_argument_errors_come_before_any_work(kel, home):
    rt = kel.KelRuntime()
    with pytest.raises(TypeError, match="argument 'max_tokens'"):
        rt.infer("hi", None, "many")
    with pytest.raises(OverflowError):
        rt.infer_tracked("hi", max_tokens=-1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'on_event'"):
        rt.infer_stream("hi")
    assert not (home / ".kel").exists(), "no engine was built, so nothing was written"


def test_infer_sends_the_default_parameters_and_returns_the_text(kel, remote):
    provider = remote([openai_reply("hé \"there\"")])
    rt = kel.KelRuntime()
    assert rt.infer("hello", MODEL_ID) == "hé \"there\""
    assert rt.infer("hello", MODEL_ID, None) == "hé \"there\""
    rt.infer("hello", model=MODEL_ID, max_tokens=0)
    bodies = [json.loads(r["body"]) for r in provider.requests()]
    assert [b["max_tokens"] for b in bodies] == [4096, 4096, 0]
    assert bodies[0]["temperature"] == 0.7 and "tools" not in bodies[0]
    assert bodies[0]["messages"] == [{"content": "hello", "role": "user"}]


def test_infer_failures_raise_runtime_error_with_the_engine_text(kel, remote):
    remote([{"status": 404, "body": "no such model"}])
    rt = kel.KelRuntime()
    with pytest.raises(RuntimeError) as failed:
        rt.infer("hello", MODEL_ID)
    assert str(failed.value) == "inference failed: API returned 404 Not Found: no such model"
    with pytest.raises(RuntimeError, match="^model not found: "):
        rt.infer_tracked("hello", "no-such-model")


def test_tracked_result_with_tool_calls_and_usage(kel, remote):
    calls = [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"b\":1,\"a\":[2]}"}},
             {"type": "function", "function": {"name": "g", "arguments": "{}"}}]
    remote([openai_reply("", tool_calls=calls,
                         usage={"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5})])
    rt = kel.KelRuntime()
    text = rt.infer_tracked("hello", MODEL_ID)
    assert text.startswith('{"latency_ms":') and " " not in text
    result = json.loads(text)
    assert list(result) == ["latency_ms", "model_used", "text", "tool_calls", "trace_id", "usage"]
    assert result["model_used"] == "fake-model" and result["text"] == ""
    assert result["trace_id"].startswith("t-")
    # Keys sorted at every level; a call without an id has no "id" key.
    assert '"tool_calls":[{"arguments":{"a":[2],"b":1},"id":"c1","name":"f"},' \
           '{"arguments":{},"name":"g"}]' in text
    assert '"usage":{"completion_tokens":2,"context_window":32768,"prompt_tokens":3,' \
           '"total_tokens":5}}' in text
    assert rt.infer("hello", MODEL_ID) == "", "infer drops the tool calls"


def test_tracked_local_answer_has_no_tool_calls_and_null_usage(kel, local_model):
    local_model()
    result = json.loads(kel.KelRuntime().infer_tracked("hello", "Qwen3-0.6B", 4))
    assert list(result) == ["latency_ms", "model_used", "text", "tool_calls", "trace_id", "usage"]
    assert result["tool_calls"] == [] and result["usage"] is None
    assert result["model_used"] == "Qwen3-0.6B"


def test_a_local_prompt_longer_than_the_files_window_keeps_its_end(kel, local_model, capfd):
    # The tiny model's file holds 512 positions: a quarter is kept for the answer, 384 for the
    # prompt, whatever the registry's 32768 says.
    local_model(favour="x")
    rt = kel.KelRuntime()
    ending = "".join(f"line {i} of the end\n" for i in range(60))
    answers = [rt.infer("head\n" * n + ending, "Qwen3-0.6B") for n in (100, 200_000)]
    assert answers[0] == answers[1] and answers[0].startswith("x")
    notices = capfd.readouterr().err.splitlines()
    assert notices[0].startswith("[kel-inference] truncating prompt from ")
    assert notices[0].endswith(" to 384 tokens (context_length=512)")
    # The long one is read only as far back as its kept tokens need.
    long_prompt_bytes = len(kel_template_of("head\n" * 200_000 + ending))
    assert notices[1] == (f"[kel-inference] truncating prompt of {long_prompt_bytes} bytes to its "
                          "last 384 tokens (context_length=512)")
    events = []
    rt.infer_stream("head\n" * 200_000 + ending, events.append, "Qwen3-0.6B", 6)
    assert json.loads(events[-1])["type"] == "done"


ONE_LINE_SCRIPT = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
import kel_runtime


def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


words = "word " * (10 << 20)  # 50 MiB
prompt = {"words": words, "one character": "a" * (50 << 20), "a line feed first": "\n" + words}
rt = kel_runtime.KelRuntime()
rt.infer("warm", "Qwen3-0.6B", 1)
text = prompt[sys.argv[2]]
before = resident_kib()
answer = rt.infer(text, "Qwen3-0.6B", 4)
print(answer, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024, flush=True)
"""


@pytest.mark.parametrize("prompt", ["words", "one character", "a line feed first"])
def test_a_long_local_prompt_of_one_line_takes_memory_for_the_window_not_the_prompt(
        build_dir, tmp_path, local_model, prompt):
    # Encoded whole, each of these 50 MiB prompts took well over a gigabyte; only its end is
    # encoded now, and what stays is a few copies of the prompt's text.
    local_model(favour="x")
    script = tmp_path / "one_line.py"
    script.write_text(ONE_LINE_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(build_dir / "python"), prompt],
                          capture_output=True, text=True, timeout=120)
    answer, grown_mib = done.stdout.split()
    assert answer == "xxxx", done.stderr
    assert int(grown_mib) < 300, f"the process grew by {grown_mib} MiB"


def kel_template_of(prompt):
    """The chat template around a prompt without context, thinking automatic."""
    return ("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
            f"{prompt}<|im_end|>\n<|im_start|>assistant\n")


STREAM_CHUNKS = [
    {"choices": [{"delta": {"content": "h\u00e9 \"x\"\n"}}]},
    {"choices": [{"delta": {"tool_calls": [
        {"index": 1, "id": "c1", "function": {"name": "f", "arguments": ""}}]}}]},
    {"choices": [{"delta": {"tool_calls": [{"index": 1, "function": {"arguments": "{\"a\":"}}]}}]},
    {"choices": [{"delta": {"tool_calls": [{"index": 1, "function": {"arguments": "1}"}}]}}]},
    {"choices": [{"delta": {"tool_calls": [
        {"index": 0, "function": {"name": "g", "arguments": "[]"}}]}}]},
    {"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 3}},
]
STREAM_EVENTS = [
    '{"data":"h\u00e9 \\"x\\"\\n","type":"text"}',
    '{"index":1,"name":"f","type":"tool_start"}',
    '{"data":"{\\"a\\":","index":1,"type":"tool_delta"}',
    '{"data":"1}","index":1,"type":"tool_delta"}',
    '{"index":0,"name":"g","type":"tool_start"}',
    '{"data":"[]","index":0,"type":"tool_delta"}',
    '{"input_tokens":7,"output_tokens":3,"type":"usage"}',
]


def test_stream_events_and_result_byte_for_byte(kel, remote):
    provider = remote([openai_stream(*STREAM_CHUNKS)])
    events = []
    result = kel.KelRuntime().infer_stream("hello", events.append, MODEL_ID,
                                           context="be brief", tools_json='[{"name":"f"}]')
    assert events == STREAM_EVENTS
    # Calls in index order; arguments that are not an object give {}; the start's id is kept.
    assert result == ('{"text":"h\u00e9 \\"x\\"\\n","tool_calls":[{"arguments":{},"name":"g"},'
                      '{"arguments":{"a":1},"id":"c1","name":"f"}]}')
    body = sent_body(provider)
    assert body["stream"] is True and body["max_tokens"] == 4096
    assert [t["function"]["name"] for t in body["tools"]] == ["f"]
    assert body["messages"][0] == {"content": "be brief", "role": "system"}


def test_stream_of_a_local_model_ends_with_done(kel, local_model):
    local_model()
    events = []
    result = json.loads(kel.KelRuntime().infer_stream("hello", events.append, "Qwen3-0.6B", 6))
    *deltas, done = [json.loads(e) for e in events]
    assert events[-1].startswith('{"text":') and events[-1].endswith(',"tool_calls":[],"type":"done"}')
    assert all(list(d) == ["data", "type"] and d["type"] == "text" for d in deltas)
    assert "".join(d["data"] for d in deltas) == result["text"]
    assert result["tool_calls"] == [] and done["tool_calls"] == []


@pytest.mark.parametrize("tools_json, sent", [(None, None), ("[]", [])])
def test_an_empty_tool_list_still_counts_as_tools(kel, remote, tools_json, sent):
    provider = remote([openai_stream(text_chunk("ok"))])
    kel.KelRuntime().infer_stream("hello", lambda e: None, MODEL_ID, tools_json=tools_json)
    assert sent_body(provider).get("tools") == sent


def test_tools_json_that_is_no_array_raises_before_the_stream(kel, remote):
    provider = remote([openai_stream(text_chunk("ok"))])
    rt = kel.KelRuntime()
    for text in ["{}", "[1,"]:
        with pytest.raises(ValueError, match="^invalid tools JSON: .* at line 1 column"):
            rt.infer_stream("hello", lambda e: None, MODEL_ID, tools_json=text)
    with pytest.raises(ValueError, match="expected a sequence"):
        rt.infer_stream("hello", lambda e: None, MODEL_ID, tools_json="{}")
    assert provider.requests() == []


def test_an_unknown_model_raises_without_a_callback(kel, home):
    events = []
    for model in ["nope", ""]:
        with pytest.raises(RuntimeError) as failed:
            kel.KelRuntime().infer_stream("hello", events.append, model)
        assert str(failed.value) == f"stream error: model not found: {model}"
    assert events == []


def test_a_failing_callback_prints_one_traceback_per_event(kel, remote, capfd):
    remote([openai_stream(text_chunk("a"), text_chunk("b"), text_chunk("c"))])
    seen = []

    def raising(event):
        seen.append(event)
        raise ValueError("callback refused")

    result = kel.KelRuntime().infer_stream("hello", raising, MODEL_ID)
    assert result == '{"text":"abc","tool_calls":[]}'
    err = capfd.readouterr().err
    assert err.count("Traceback") == 3
    assert err.count("ValueError: callback refused") == 3 and len(seen) == 3


def test_a_sleeping_callback_receives_every_event_in_order(kel, remote):
    # More events than the channel holds: the producer waits while the callback sleeps.
    remote([openai_stream(*[text_chunk(f"{i},") for i in range(300)])])
    events = []

    def slow(event):
        if not events:
            time.sleep(0.3)
        events.append(json.loads(event)["data"])

    result = json.loads(kel.KelRuntime().infer_stream("hello", slow, MODEL_ID))
    assert events == [f"{i}," for i in range(300)]
    assert result["text"] == "".join(events)


@pytest.mark.parametrize("fault", [{"reset": True}, {"declared_length": 100000}])
def test_a_stream_failing_part_way_raises_after_its_events(kel, remote, fault):
    remote([openai_stream(text_chunk("partial"), fault=fault)])
    events = []
    with pytest.raises(RuntimeError, match="^stream error: inference failed: read body: "):
        kel.KelRuntime().infer_stream("hello", events.append, MODEL_ID)
    assert events == ['{"data":"partial","type":"text"}']


def test_two_first_callers_share_one_engine(kel, remote, home):
    # Each engine rewrites the outcome file after a call; a second engine would record one call.
    remote([openai_reply("ok", delay=0.3)])
    rt = kel.KelRuntime()
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(rt.infer("hello", MODEL_ID)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == ["ok", "ok"]
    profiles = json.loads((home / ".kel" / "models" / "outcome_profiles.json").read_text())
    assert [p["total_calls"] for p in profiles if p["model_id"] == MODEL_ID] == [2]


def test_other_python_threads_run_while_infer_waits(kel, remote):
    remote([openai_reply("ok", delay=0.5)])
    rt = kel.KelRuntime()
    rt.list_models_unified()  # the engine is built beforehand
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    started = time.monotonic()
    ticker.start()
    assert rt.infer("hello", MODEL_ID) == "ok"
    ended = time.monotonic()
    stop.set()
    ticker.join()
    assert sum(started < t < ended for t in ticks) >= 10


def test_infer_and_infer_stream_against_llama_server(kel, home, llama_server, monkeypatch):
    server = llama_server()
    monkeypatch.setenv(KEY_ENV, server.api_key)
    kel.KelRuntime().register_model(json.dumps(remote_schema(server.port)))
    rt = kel.KelRuntime()
    text = rt.infer("Say hi", MODEL_ID, 6)
    assert text and text.isprintable()
    events = []
    result = json.loads(rt.infer_stream("Say hi", events.append, MODEL_ID, 6))
    parsed = [json.loads(e) for e in events]
    assert result["text"] and result["tool_calls"] == []
    assert "".join(e["data"] for e in parsed if e["type"] == "text") == result["text"]
    assert {e["type"] for e in parsed} <= {"text", "usage"}
