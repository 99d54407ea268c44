"""Peers that misbehave, as infer, infer_stream and pull_model meet them: a provider and a Hub
that echo the request (with its key or token) in their error replies, on every protocol,
replies far past the caps, streams without end (of text, or of tool calls), providers that
report an error part-way through a stream, rate-limit markers deep in an error body, and keys
too short to be redacted."""
import base64
import json
import os
import pathlib
import re
import subprocess
import sys
import time
import urllib.parse

import pytest

from inference_support import (KEY_ENV, MODEL_ID, anthropic_events, fake_hub,  # noqa: F401
                               home, openai_stream, remote, text_chunk)
from stream_growth import peak_growth

SUPPORT = pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"

# "/", "+" and "=" make the percent-encoded and base64 forms differ from the plain one.
KEY = "sk-hostile/peer+key=9d4e"
PROTOCOLS = ["open_ai_compat", "azure_open_ai", "anthropic", "google"]


def key_forms(key):
    """The key as it stands, percent-encoded, and in base64 wherever it stands in an encoded
    text (the groups only its own bytes decide)."""
    forms = {key, urllib.parse.quote(key, safe="")}
    for shift in range(3):
        encoded = base64.b64encode(b"a" * shift + key.encode()).decode()
        core = encoded[4:-4]
        forms |= {core, core.replace("+", "-").replace("/", "_")}
    return forms


def leaked(text):
    return [form for form in key_forms(KEY) if form in text]


def failure_of(call):
    with pytest.raises(RuntimeError) as raised:
        call()
    return str(raised.value)


@pytest.mark.parametrize("status", [401, 429])
@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_echoing_peer_never_gets_the_key_into_an_error(kel, remote, monkeypatch, protocol,
                                                          status):
    monkeypatch.setenv(KEY_ENV, KEY)
    remote([{"status": status, "echo": True}], protocol=protocol)
    rt = kel.KelRuntime()
    texts = [failure_of(lambda: rt.infer("hello", MODEL_ID))]
    if protocol != "google":  # Google has no streamed requests
        texts.append(failure_of(lambda: rt.infer_stream("hello", lambda e: None, MODEL_ID)))
    for text in texts:
        assert f"API returned {status}" in text, text
        assert "[REDACTED]" in text, text
        assert leaked(text) == [], text
        assert len(text) < 4500, "the echoed body is quoted cut"


@pytest.fixture
def echoing_hub(home, tmp_path, monkeypatch):
    """The fake Hub answering every file of the built-in model's repository with a 401 that
    echoes the request's token, which is KEY."""
    token = home / ".cache" / "huggingface" / "token"
    token.parent.mkdir(parents=True)
    token.write_text(KEY)
    repo = "Qwen/Qwen3-0.6B-GGUF"
    with fake_hub(tmp_path, monkeypatch, {"echo": [repo]}, [repo]):
        yield


def test_an_echoing_hub_never_gets_the_token_into_an_error(kel, echoing_hub):
    text = failure_of(lambda: kel.KelRuntime().pull_model("Qwen3-0.6B"))
    assert text.startswith("model download failed: Qwen3-0.6B-Q8_0.gguf: 401 Unauthorized ("), text
    assert "[REDACTED]" in text and leaked(text) == [], text


def bytes_sent(provider):
    """What the fake wrote of each huge reply, once it has seen the client go."""
    path = provider.log.with_suffix(".jsonl.sent")
    deadline = time.monotonic() + 10
    while not (path.exists() and path.read_text().endswith("\n")) and time.monotonic() < deadline:
        time.sleep(0.01)
    return [int(n) for n in path.read_text().split()] if path.exists() else []


@pytest.mark.parametrize("status, expected", [
    (200, "the reply body exceeds 32 MiB"),
    (500, "API returned 500 Internal Server Error: " + "x" * 4096 + " [cut]"),
])
def test_a_huge_reply_is_read_only_to_its_cap(kel, remote, status, expected):
    provider = remote([{"status": status, "huge": 1 << 30}])
    text = failure_of(lambda: kel.KelRuntime().infer("hello", MODEL_ID))
    assert text.endswith(expected), text[-200:]
    assert len(text) < 4500
    # The peer could write little more than the cap before the client stopped reading.
    sent = bytes_sent(provider)
    assert sent and max(sent) < (48 << 20), sent


ENDLESS_TEXT = "x" * (16 << 10)
ENDLESS = [
    ("open_ai_compat", "data: " + json.dumps(text_chunk(ENDLESS_TEXT)) + "\n\n"),
    ("anthropic", "event: content_block_delta\ndata: " + json.dumps(
        {"index": 0, "delta": {"type": "text_delta", "text": ENDLESS_TEXT}}) + "\n\n"),
    ("anthropic", "event: content_block_delta\ndata: " + json.dumps(
        {"index": 0, "delta": {"type": "input_json_delta", "partial_json": ENDLESS_TEXT}}) + "\n\n"),
]


@pytest.mark.parametrize("protocol, event", ENDLESS, ids=["openai-text", "anthropic-text",
                                                         "anthropic-tool-arguments"])
def test_an_endless_stream_ends_at_the_cap_of_a_whole_reply(kel, remote, protocol, event):
    remote([{"status": 200, "headers": [["Content-Type", "text/event-stream"]], "chunks": [],
             "endless": event}], protocol=protocol)
    rt = kel.KelRuntime()
    delivered = [0]

    def on_event(text):
        delivered[0] += len(json.loads(text).get("data", ""))

    def stream():
        with pytest.raises(RuntimeError) as raised:
            rt.infer_stream("hello", on_event, MODEL_ID)
        assert str(raised.value) == ("stream error: inference failed: the streamed reply holds "
                                     "more than 32 MiB of text")

    growth = peak_growth(stream)
    # The events of the last read, which passed the cap, are not delivered.
    assert (30 << 20) < delivered[0] <= 32 << 20, "the events before the cap were delivered"
    assert growth < (32 << 20) + 100_000_000, f"the process grew by {growth >> 20} MiB"


# Tool calls at a fresh index in every event ("{n}" is the event's number), their texts next to
# nothing; the peer gives up after 64 MiB, so that a client without a bound fails the test
# instead of growing until it is killed.
def openai_call(call):
    return 'data: {"choices":[{"delta":{"tool_calls":[{"index":{n},%s}]}}]}\n\n' % call


def anthropic_block(kind, block):
    return 'event: %s\ndata: {"type":"%s","index":{n},%s}\n\n' % (kind, kind, block)


def tool_use(tool_id, name):
    return '"content_block":{"type":"tool_use","id":"%s","name":"%s","input":{}}' % (tool_id, name)


ENDLESS_CALLS = {
    "openai-empty-names": ("open_ai_compat", openai_call('"function":{"name":""}')),
    "openai-one-letter-names": ("open_ai_compat", openai_call('"id":"c","function":{"name":"f"}')),
    "openai-arguments-only": ("open_ai_compat", openai_call('"function":{"arguments":"{"}')),
    "anthropic-empty-names": ("anthropic",
                              anthropic_block("content_block_start", tool_use("", ""))),
    "anthropic-one-letter-names": ("anthropic",
                                   anthropic_block("content_block_start", tool_use("t", "f"))),
    "anthropic-empty-arguments-only": ("anthropic", anthropic_block(
        "content_block_delta", '"delta":{"type":"input_json_delta","partial_json":""}')),
}
CALLS_CAP = re.compile(r"stream error: inference failed: the streamed reply holds more than "
                       r"32 MiB of text and tool calls \(each of its \d+ calls counts 512 bytes "
                       r"besides its text\)")


@pytest.mark.parametrize("protocol, event", ENDLESS_CALLS.values(), ids=ENDLESS_CALLS.keys())
def test_endless_tool_calls_end_at_the_cap_of_a_whole_reply(build_dir, remote, home, protocol,
                                                            event):
    remote([{"status": 200, "headers": [["Content-Type", "text/event-stream"]], "chunks": [],
             "endless": event, "numbered": True, "endless_limit": 64 << 20}], protocol=protocol)
    # In a process of its own, the growth is the stream's alone. Under the address sanitizer,
    # freed memory would wait in its quarantine and count as growth: the child frees at once.
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    done = subprocess.run([sys.executable, str(SUPPORT / "stream_growth.py"),
                           str(build_dir / "python"), MODEL_ID],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, ASAN_OPTIONS=asan_options))
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert CALLS_CAP.fullmatch(outcome["error"] or ""), outcome
    assert outcome["events"] > 30_000, "the calls before the cap were delivered"
    assert outcome["growth"] < 100_000_000, f"the process grew by {outcome['growth'] >> 20} MiB"
    booked = json.loads((home / ".kel" / "models" / "outcome_profiles.json").read_text())
    assert [(p["model_id"], p["fail_count"], p["success_count"]) for p in booked] == [
        (MODEL_ID, 1, 0)]


OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}
OPENAI_ERROR = {"error": {"message": "upstream failed", "code": 502}}
STREAMS = [
    ("anthropic", anthropic_events(
        ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "Hel"}}),
        ("error", OVERLOADED),
        ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "lo"}})),
     OVERLOADED),
    ("open_ai_compat", openai_stream(text_chunk("Hel"), OPENAI_ERROR, text_chunk("lo")),
     OPENAI_ERROR),
    ("azure_open_ai", openai_stream(text_chunk("Hel"), OPENAI_ERROR, text_chunk("lo")),
     OPENAI_ERROR),
]


@pytest.mark.parametrize("protocol, script, error", STREAMS, ids=[s[0] for s in STREAMS])
def test_a_providers_error_event_ends_the_stream_as_a_failure(kel, remote, protocol, script,
                                                              error):
    remote([script], protocol=protocol)
    events = []
    text = failure_of(lambda: kel.KelRuntime().infer_stream("hello", events.append, MODEL_ID))
    assert events == ['{"data":"Hel","type":"text"}'], "the events before the error, no more"
    assert text == ("stream error: inference failed: the provider reported an error: "
                    + json.dumps(error)), text


def test_a_stream_that_delivers_nothing_is_a_failure(kel, remote):
    remote([openai_stream()])
    events = []
    text = failure_of(lambda: kel.KelRuntime().infer_stream("hello", events.append, MODEL_ID))
    assert text == "stream error: inference failed: the stream ended without any event"
    assert events == []


def test_a_rate_limit_marker_deep_in_an_error_body_marks_the_key(kel, remote, home):
    body = "x" * 10000 + '{"status": "RESOURCE_EXHAUSTED"}'
    remote([{"status": 503, "body": body}])
    text = failure_of(lambda: kel.KelRuntime().infer("hello", MODEL_ID))
    assert text.endswith(" [cut]") and "RESOURCE_EXHAUSTED" not in text, "quoted up to 4 KiB"
    pools = json.loads((home / ".kel" / "models" / "key_pool_stats.json").read_text())
    [[stats]] = pools.values()
    assert (stats["env_var"], stats["rate_limits"], stats["failures"]) == (KEY_ENV, 1, 0)


@pytest.mark.parametrize("key, body, quoted", [
    ("x", "resource_exhausted for x", "resource_exhausted for x"),  # too short to be a secret
    ("sk-12345", "bad key sk-12345", "bad key [REDACTED]"),
])
def test_only_keys_of_eight_bytes_or_more_are_redacted(kel, remote, monkeypatch, key, body,
                                                       quoted):
    monkeypatch.setenv(KEY_ENV, key)
    remote([{"status": 400, "body": body}])
    text = failure_of(lambda: kel.KelRuntime().infer("hello", MODEL_ID))
    assert text == "inference failed: API returned 400 Bad Request: " + quoted
