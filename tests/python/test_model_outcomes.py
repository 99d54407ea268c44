"""What the router learns from, as model_stats and the statistics file show it: a call with usage,
a failed call, a fallback from a dead model to a live one, routed streams with a dead model
among their candidates, a routed stream that fails after its first event, streams booked by how
they end (also when the peer keeps the connection open past the end), and a model's quality
falling with failures and rising again with successes.

A routed call draws its model at random; the tests that need the dead model drawn first give it
a long record of successes in the statistics file, so that the router all but always draws it
while its circuit breaker lets it."""
import json
import time

import pytest

from inference_support import (MODEL_ID, anthropic_events, anthropic_text, home,  # noqa: F401
                               openai_reply, openai_stream, remote, remote_schema, text_chunk)

USAGE = {"prompt_tokens": 7, "completion_tokens": 2, "total_tokens": 9}
DEAD, LIVE = "fake/dead:latest", "fake/live:latest"
# The catalogue's frontier models would be preferred over the fake ones wherever their keys are
# set (the secret search sets them all).
FRONTIER_KEYS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY")


@pytest.fixture
def routed(monkeypatch):
    for name in FRONTIER_KEYS:
        monkeypatch.delenv(name, raising=False)


def outcome_file(home):
    return home / ".kel" / "models" / "outcome_profiles.json"


def profiles(text):
    return {p["model_id"]: p for p in json.loads(text)}


def figures(profile):
    generate = profile["task_stats"].get("generate", {})
    return {"calls": profile["total_calls"], "ok": profile["success_count"],
            "fail": profile["fail_count"], "input": profile["total_input_tokens"],
            "output": profile["total_output_tokens"], "task_calls": generate.get("calls", 0),
            "task_successes": generate.get("successes", 0),
            "task_failures": generate.get("failures", 0)}


def seeded_favourite(home, model_id, successes=100000):
    """A record of `successes` calls without a failure for `model_id`, in the statistics file."""
    stats = {"calls": successes, "successes": successes, "failures": 0, "avg_latency_ms": 100.0,
             "ema_quality": 0.9}
    outcome_file(home).parent.mkdir(parents=True, exist_ok=True)
    outcome_file(home).write_text(json.dumps([{
        "model_id": model_id, "total_calls": successes, "success_count": successes,
        "fail_count": 0, "total_latency_ms": 100 * successes, "total_input_tokens": 0,
        "total_output_tokens": 0, "task_stats": {"generate": stats}, "ema_quality": 0.9,
        "quality_per_1k_tokens": 0.0, "updated_at": 1}]))
    return successes


def assert_figures(kel, rt, home, expected):
    """`expected` figures per model in model_stats, in the file and in a later runtime's view."""
    for text in (rt.model_stats(), outcome_file(home).read_text(), kel.KelRuntime().model_stats()):
        assert {i: figures(p) for i, p in profiles(text).items()} == expected


def test_a_success_counts_its_reply_s_usage_and_a_failure_counts_once(kel, home, remote):
    remote([openai_reply("ok", usage=USAGE)], model_id="fake/ok:latest", name="ok")
    remote([{"status": 500, "body": "internal error"}], model_id="fake/broken:latest",
           name="broken")
    rt = kel.KelRuntime()
    assert rt.infer("hello", "fake/ok:latest") == "ok"
    with pytest.raises(RuntimeError, match="API returned 500"):
        rt.infer("hello", "fake/broken:latest")
    assert_figures(kel, rt, home, {
        "fake/ok:latest": {"calls": 1, "ok": 1, "fail": 0, "input": 7, "output": 2,
                           "task_calls": 1, "task_successes": 1, "task_failures": 0},
        "fake/broken:latest": {"calls": 0, "ok": 0, "fail": 1, "input": 0, "output": 0,
                               "task_calls": 0, "task_successes": 0, "task_failures": 1},
    })


def test_a_fallback_s_success_counts_for_the_fallback(kel, home, remote, routed):
    dead = remote([{"status": 503, "body": "down for good"}], model_id=DEAD, name="dead")
    live = remote([openai_reply("live answer", usage=USAGE)], model_id=LIVE, name="live")
    seeded = seeded_favourite(home, DEAD)
    rt = kel.KelRuntime()
    answer = json.loads(rt.infer_tracked("hello"))  # routed: the dead model, then the live one
    assert (answer["model_used"], answer["text"]) == ("live", "live answer")
    assert len(dead.requests()) == 1 and len(live.requests()) == 1
    assert_figures(kel, rt, home, {
        DEAD: {"calls": seeded, "ok": seeded, "fail": 1, "input": 0, "output": 0,
               "task_calls": seeded, "task_successes": seeded, "task_failures": 1},
        LIVE: {"calls": 1, "ok": 1, "fail": 0, "input": 7, "output": 2, "task_calls": 1,
               "task_successes": 1, "task_failures": 0},
    })


def test_routed_streams_fall_back_from_a_dead_model_until_its_breaker_opens(kel, home, remote,
                                                                            routed):
    dead = remote([{"status": 503, "body": "down for good"}], model_id=DEAD, name="dead")
    remote([openai_stream(text_chunk("live"))], model_id=LIVE, name="live")
    seeded_favourite(home, DEAD)
    rt = kel.KelRuntime()
    results = [json.loads(rt.infer_stream("hello", lambda event: None)) for _ in range(24)]
    assert [r["text"] for r in results] == ["live"] * 24
    # Three failures in a row open the dead model's breaker: it is drawn no more.
    assert len(dead.requests()) == 3
    stats = profiles(rt.model_stats())
    assert (stats[DEAD]["fail_count"], stats[LIVE]["success_count"]) == (3, 24)


def test_a_routed_stream_failing_after_its_first_event_raises_without_falling_back(kel, home,
                                                                                   remote, routed):
    remote([openai_stream(text_chunk("partial"), fault={"reset": True})], model_id=DEAD,
           name="dead")
    live = remote([openai_stream(text_chunk("live"))], model_id=LIVE, name="live")
    seeded = seeded_favourite(home, DEAD)
    events = []
    with pytest.raises(RuntimeError, match="^stream error: inference failed: read body: "):
        kel.KelRuntime().infer_stream("hello", events.append)
    assert events == ['{"data":"partial","type":"text"}']
    assert live.requests() == []
    assert figures(profiles(outcome_file(home).read_text())[DEAD])["fail"] == 1
    assert figures(profiles(outcome_file(home).read_text())[DEAD])["ok"] == seeded


FINISHED = {"choices": [{"delta": {}, "finish_reason": "stop"}]}
MESSAGE_END = [("message_delta", {"delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}),
               ("message_stop", {"type": "message_stop"})]
PARTS = [text_chunk("part0 "), text_chunk("part1 "), text_chunk("part2 ")]
ANTHROPIC_PARTS = [anthropic_text("part0 "), anthropic_text("part1 "), anthropic_text("part2 ")]
CUT = "stream error: inference failed: the stream ended before its end"
# Each body is close-delimited (no length, no chunked coding): only the protocol's own sign tells
# a whole answer from a server or proxy that died mid-answer.
ENDINGS = [
    ("open_ai_compat", openai_stream(*PARTS), None),
    ("open_ai_compat", openai_stream(*PARTS, FINISHED, fault={}), None),  # no [DONE]
    ("open_ai_compat", openai_stream(*PARTS, fault={}), CUT),
    ("azure_open_ai", openai_stream(*PARTS, fault={}), CUT),
    ("anthropic", anthropic_events(*ANTHROPIC_PARTS, *MESSAGE_END), None),
    ("anthropic", anthropic_events(*ANTHROPIC_PARTS, MESSAGE_END[0]), CUT),
    ("anthropic", anthropic_events(*ANTHROPIC_PARTS), CUT),
]


@pytest.mark.parametrize("protocol, script, error", ENDINGS, ids=[
    "openai-done", "openai-finish-reason", "openai-cut", "azure-cut", "anthropic-stop",
    "anthropic-cut-after-message-delta", "anthropic-cut"])
def test_a_stream_is_whole_only_on_its_protocols_sign_of_the_end(kel, home, remote, protocol,
                                                                script, error):
    remote([script], protocol=protocol)
    rt = kel.KelRuntime()
    texts = []
    on_event = lambda event: texts.append(json.loads(event).get("data"))  # noqa: E731
    if error is None:
        assert json.loads(rt.infer_stream("hello", on_event, MODEL_ID)) == {
            "text": "part0 part1 part2 ", "tool_calls": []}
    else:
        with pytest.raises(RuntimeError) as raised:
            rt.infer_stream("hello", on_event, MODEL_ID)
        assert str(raised.value) == error
    assert [t for t in texts if t is not None] == ["part0 ", "part1 ", "part2 "]
    booked = figures(profiles(outcome_file(home).read_text())[MODEL_ID])
    assert (booked["ok"], booked["fail"]) == ((1, 0) if error is None else (0, 1))


USAGE_CHUNK = {"choices": [], "usage": USAGE}
# Peers that keep the connection open past the protocol's sign of the end (for a minute, far
# longer than the test waits), as a proxy that keeps connections may: the sign alone ends the
# stream, a `finish_reason` without "[DONE]" after a short wait for the usage chunk.
HELD_OPEN = [
    ("open_ai_compat", openai_stream(*PARTS, USAGE_CHUNK), (7, 2)),
    ("open_ai_compat", dict(openai_stream(*PARTS, USAGE_CHUNK), chunked=True), (7, 2)),
    ("azure_open_ai", openai_stream(*PARTS, USAGE_CHUNK), (7, 2)),
    ("anthropic", anthropic_events(*ANTHROPIC_PARTS, *MESSAGE_END), (0, 2)),
    ("open_ai_compat", openai_stream(*PARTS, FINISHED, USAGE_CHUNK, fault={}), (7, 2)),
    ("open_ai_compat", dict(openai_stream(*PARTS, FINISHED, fault={}), chunked=True), None),
]


@pytest.mark.parametrize("protocol, script, usage", HELD_OPEN, ids=[
    "openai-done", "openai-done-chunked", "azure-done", "anthropic-stop",
    "openai-finish-reason-and-usage", "openai-finish-reason-chunked"])
def test_a_stream_ends_at_its_sign_of_the_end_while_the_peer_keeps_the_connection_open(
        kel, home, remote, protocol, script, usage):
    remote([dict(script, stall=60)], protocol=protocol)
    rt = kel.KelRuntime()
    started = time.monotonic()
    answer = json.loads(rt.infer_stream("hello", lambda event: None, MODEL_ID))
    assert time.monotonic() - started < 10, "ended at its sign, not at the idle limit"
    assert answer == {"text": "part0 part1 part2 ", "tool_calls": []}
    booked = figures(profiles(outcome_file(home).read_text())[MODEL_ID])
    assert (booked["ok"], booked["fail"]) == (1, 0)
    if usage is not None:  # reported after the last text
        assert (booked["input"], booked["output"]) == usage


def test_routed_streams_with_a_cutting_model_end_honestly_until_its_breaker_opens(
        kel, home, remote, routed, llama_server):
    cutting = remote([openai_stream(*PARTS, fault={})], model_id=DEAD, name="cutting")
    server = llama_server("sk-fake")  # the key the fake provider's variable holds
    kel.KelRuntime().register_model(json.dumps(remote_schema(server.port, LIVE, "live")))
    seeded_favourite(home, DEAD)
    rt = kel.KelRuntime()
    ends = []
    for _ in range(24):
        texts = []
        try:
            answer = json.loads(rt.infer_stream("hello", texts.append, None, 4))["text"]
            ends.append("whole" if answer and set(answer) == {"a"} else answer)
        except RuntimeError as failure:
            assert "".join(json.loads(t)["data"] for t in texts) == "part0 part1 part2 "
            ends.append(str(failure))
    # Three failures in a row open the cutting model's breaker: it is drawn no more.
    assert ends == [CUT] * 3 + ["whole"] * 21
    assert len(cutting.requests()) == 3
    stats = profiles(rt.model_stats())
    assert (stats[DEAD]["fail_count"], stats[LIVE]["success_count"]) == (3, 21)


def test_a_model_that_recovers_regains_its_quality(kel, home, remote):
    remote([{"status": 500, "body": "internal error"}] * 8 + [openai_reply("ok")], model_id=MODEL_ID)
    rt = kel.KelRuntime()
    for _ in range(8):
        with pytest.raises(RuntimeError, match="API returned 500"):
            rt.infer("hello", MODEL_ID)
    low = profiles(rt.model_stats())[MODEL_ID]
    assert low["ema_quality"] == pytest.approx(0.5 * 0.8 ** 8)
    for _ in range(40):
        assert rt.infer("hello", MODEL_ID) == "ok"
    # A new profile starts at 0.5, a task kind's figures at 0; both are back near 1.
    for text in (rt.model_stats(), outcome_file(home).read_text(), kel.KelRuntime().model_stats()):
        profile = profiles(text)[MODEL_ID]
        assert profile["ema_quality"] > 0.99
        assert profile["task_stats"]["generate"]["ema_quality"] > 0.99
        assert (profile["fail_count"], profile["success_count"]) == (8, 40)
