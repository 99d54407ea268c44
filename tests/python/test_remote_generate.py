"""The remote_generate tool against the scripted fake provider: the request each protocol
sends, whole and streamed replies, failures part-way, and keys kept out of every output."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_PROVIDER = ROOT / "tests" / "support" / "fake_provider.py"
KEY = "sk-fake-RECOGNISABLE-91c2"


@pytest.fixture
def tool(build_dir):
    path = build_dir / "tools" / "remote_generate" / "remote_generate"
    if not path.is_file():
        pytest.fail(f"no remote_generate in {path.parent}: run scripts/build.sh first")
    return path


class Provider:
    """One fake provider process serving `script`, with its request log."""

    def __init__(self, tmp_path, script):
        self.log = tmp_path / "requests.jsonl"
        script_file = tmp_path / "script.json"
        script_file.write_text(json.dumps(script))
        self.process = subprocess.Popen(
            [sys.executable, str(FAKE_PROVIDER), "--script", str(script_file), "--log", str(self.log)],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def stop(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def provider(tmp_path):
    started = []

    def start(script):
        p = Provider(tmp_path, script)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def run_tool(tool, tmp_path, port, protocol, *extra):
    home = tmp_path / "home"
    (home / ".kel").mkdir(parents=True, exist_ok=True)
    schema = {
        "id": "fake/model:latest", "name": "fake-model", "provider": "fake", "family": "f",
        "capabilities": ["generate"], "context_length": 4096,
        "source": {"type": "remote_api", "endpoint": f"http://127.0.0.1:{port}/",
                   "api_key_env": "KEL_TEST_FAKE_KEY", "protocol": protocol},
    }
    (home / ".kel" / "models.json").write_text(json.dumps([schema]))
    prompt = tmp_path / "prompt.txt"
    prompt.write_text("Say hi")
    env = dict(os.environ, HOME=str(home), KEL_TEST_FAKE_KEY=KEY)
    done = subprocess.run([str(tool), "fake/model:latest", str(prompt), *extra],
                          capture_output=True, text=True, env=env, timeout=60)
    assert KEY not in done.stdout + done.stderr
    return done


def sse(*events):
    return "".join(f"event: {name}\r\ndata: {json.dumps(data)}\r\n\r\n" for name, data in events)


ANTHROPIC_STREAM = sse(
    ("message_start", {"message": {"usage": {"input_tokens": 7, "output_tokens": 1}}}),
    ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "h\u00e9"}}),
    ("content_block_start", {"index": 1, "content_block": {"type": "tool_use", "id": "t1",
                                                           "name": "f"}}),
    ("content_block_delta", {"index": 1, "delta": {"type": "input_json_delta",
                                                   "partial_json": "{\"a\":1}"}}),
    ("message_stop", {}),
)
ANTHROPIC_EVENTS = [
    {"input_tokens": 7, "output_tokens": 1, "type": "usage"},
    {"text": "h\u00e9", "type": "text_delta"},
    {"id": "t1", "index": 1, "name": "f", "type": "tool_call_start"},
    {"arguments": "{\"a\":1}", "index": 1, "type": "tool_call_delta"},
]


def test_whole_openai_request_and_reply(tool, tmp_path, provider):
    p = provider([{"status": 200, "headers": [["Content-Type", "application/json"]],
                   "body": json.dumps({"choices": [{"message": {"content": "hi"}}],
                                       "usage": {"prompt_tokens": 3, "completion_tokens": 1,
                                                 "total_tokens": 4}})}])
    done = run_tool(tool, tmp_path, p.port, "open_ai_compat", "--temperature", "0")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "text": "hi", "tool_calls": [],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4,
                  "context_window": 4096}}
    [request] = p.requests()
    assert (request["method"], request["path"]) == ("POST", "/v1/chat/completions")
    assert [h for h in request["headers"] if h[0] in ("Authorization", "Content-Type")] == [
        ["Authorization", f"Bearer {KEY}"], ["Content-Type", "application/json"]]
    assert request["body"] == ('{"max_tokens":1024,"messages":[{"content":"Say hi","role":"user"}],'
                               '"model":"fake-model","temperature":0.0}')


@pytest.mark.parametrize("piece", [1, 7, 4096])
def test_stream_split_anywhere_gives_the_same_events(tool, tmp_path, provider, piece):
    body = ANTHROPIC_STREAM.encode()
    # Pieces of raw bytes: split inside "é" and inside "\r\n" as well.
    chunks = [{"data": body[i:i + piece].decode("latin-1")} for i in range(0, len(body), piece)]
    p = provider([{"status": 200, "headers": [["Content-Type", "text/event-stream"]],
                   "chunks": chunks, "latin1": True}])
    done = run_tool(tool, tmp_path, p.port, "anthropic", "--stream")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == ANTHROPIC_EVENTS
    [request] = p.requests()
    assert request["path"] == "/v1/messages"
    assert [h for h in request["headers"] if h[0].lower().startswith(("x-api-key", "anthropic"))] == [
        ["x-api-key", KEY], ["anthropic-version", "2023-06-01"],
        ["anthropic-beta", "prompt-caching-2024-07-31"]]


@pytest.mark.parametrize("fault", [{"reset": True}, {"declared_length": 100000}])
def test_stream_failing_part_way_reports_its_error_after_the_events(tool, tmp_path, provider,
                                                                   fault):
    half = sse(("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "ok"}}))
    p = provider([{"status": 200, "chunks": [{"data": half}], **fault}])
    done = run_tool(tool, tmp_path, p.port, "anthropic", "--stream")
    assert done.returncode == 1
    assert [json.loads(line) for line in done.stdout.splitlines()] == [
        {"text": "ok", "type": "text_delta"}]
    assert done.stderr.startswith("stream error: inference failed: read body: POST http://127.0.0.1:")


def test_failing_answers_carry_status_and_body(tool, tmp_path, provider):
    p = provider([{"status": 404, "body": "no such model"}])
    done = run_tool(tool, tmp_path, p.port, "open_ai_compat")
    assert done.returncode == 1
    assert done.stderr == "inference failed: API returned 404 Not Found: no such model\n"
    streamed = run_tool(tool, tmp_path, p.port, "google", "--stream")
    assert streamed.stderr == "inference failed: streaming not supported for Google protocol\n"


def test_llama_server_answers_whole_and_streamed_alike(tool, tmp_path, llama_server):
    server = llama_server(KEY)
    whole = run_tool(tool, tmp_path, server.port, "open_ai_compat", "--temperature", "0")
    assert whole.returncode == 0, whole.stderr
    reply = json.loads(whole.stdout)
    assert reply["text"] and set(reply["text"]) == {"a"}
    assert reply["usage"]["completion_tokens"] == len(reply["text"])
    streamed = run_tool(tool, tmp_path, server.port, "anthropic", "--stream", "--temperature", "0")
    assert streamed.returncode == 0, streamed.stderr
    events = [json.loads(line) for line in streamed.stdout.splitlines()]
    assert "".join(e["text"] for e in events if e["type"] == "text_delta") == reply["text"]
    assert any(e["type"] == "usage" for e in events)
