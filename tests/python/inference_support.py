"""What the inference tests share: a fresh HOME, remote models answered by the scripted fake
provider and registered through register_model, and tiny local models written by
tools/tiny_model. A runtime reads the registry when its engine is built, so a test registers
its models before it makes the runtime that uses them."""
import contextlib
import json
import pathlib
import subprocess
import sys

import pytest

from test_remote_generate import Provider

FAKE_HUB = pathlib.Path(__file__).resolve().parents[2] / "tests" / "support" / "fake_hub.py"
KEY_ENV = "KEL_TEST_FAKE_KEY"
MODEL_ID = "fake/model:latest"
MODEL_NAME = "fake-model"


def remote_schema(port, model_id=MODEL_ID, name=MODEL_NAME, protocol="open_ai_compat",
                  capabilities=("generate",), context_length=32768):
    return {"id": model_id, "name": name, "provider": "fake", "family": "f",
            "capabilities": list(capabilities), "context_length": context_length,
            "source": {"type": "remote_api", "endpoint": f"http://127.0.0.1:{port}/",
                       "api_key_env": KEY_ENV, "protocol": protocol}}


def openai_reply(content="", tool_calls=None, usage=None, delay=0):
    """One whole chat-completions answer; `delay` seconds pass before it is sent."""
    message = {"content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    body = {"choices": [{"message": message}]}
    if usage:
        body["usage"] = usage
    return {"status": 200, "headers": [["Content-Type", "application/json"]],
            "chunks": [{"data": json.dumps(body), "delay": delay}]}


def openai_stream(*chunks, fault=None):
    """A streamed answer of the given chunk objects, then [DONE] unless a fault cuts it."""
    data = "".join(f"data: {json.dumps(c)}\n\n" for c in chunks)
    if fault is None:
        data += "data: [DONE]\n\n"
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data": data}], **(fault or {})}


def text_chunk(text):
    return {"choices": [{"delta": {"content": text}}]}


def anthropic_events(*events):
    """A streamed Anthropic answer of the given (event name, data object) pairs, as they stand:
    a complete one ends with ("message_stop", ...)."""
    data = "".join(f"event: {name}\ndata: {json.dumps(body)}\n\n" for name, body in events)
    return {"status": 200, "headers": [["Content-Type", "text/event-stream"]],
            "chunks": [{"data": data}]}


def anthropic_text(text):
    return ("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": text}})


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh HOME with the fake provider's key variable set."""
    path = tmp_path / "home"
    path.mkdir()
    monkeypatch.setenv("HOME", str(path))
    monkeypatch.setenv(KEY_ENV, "sk-fake")
    return path


@pytest.fixture
def remote(kel, home, tmp_path):
    """Starts a fake provider for a script and registers it; returns the provider."""
    started = []

    def start(script, **schema):
        work = tmp_path / f"provider-{len(started)}"
        work.mkdir()
        provider = Provider(work, script)
        started.append(provider)
        kel.KelRuntime().register_model(json.dumps(remote_schema(provider.port, **schema)))
        return provider

    yield start
    for provider in started:
        provider.stop()


@pytest.fixture(scope="session")
def tiny_model_tool(build_dir):
    path = build_dir / "tools" / "tiny_model" / "tiny_model"
    if not path.is_file():
        pytest.fail(f"no tiny_model in {path.parent}: run scripts/build.sh first")
    return path


@pytest.fixture
def local_model(home, tiny_model_tool):
    """Writes a tiny model of `kind` as the local model `name` under ~/.kel/models; a dense
    model given `favour` answers greedily with runs of that character; `positions` replaces the
    file's 512 positions (for long generations and long prompts)."""

    def write(name="Qwen3-0.6B", kind="dense", favour=None, positions=None):
        directory = home / ".kel" / "models" / name
        extra = ["--favour", favour] if favour else []
        extra += ["--positions", str(positions)] if positions else []
        subprocess.run([str(tiny_model_tool), kind, str(directory), *extra], check=True)
        return directory

    return write


@contextlib.contextmanager
def fake_hub(tmp_path, monkeypatch, config, repos=()):
    """The fake Hub with the settings `config`, serving the (empty) repositories `repos`, made
    the endpoint of pulls."""
    for repo in repos:
        (tmp_path / "hub" / repo).mkdir(parents=True)
    (tmp_path / "hub.json").write_text(json.dumps(config))
    process = subprocess.Popen(
        [sys.executable, str(FAKE_HUB), "--root", str(tmp_path / "hub"), "--config",
         str(tmp_path / "hub.json"), "--log", str(tmp_path / "hub.log")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(process.stdout.readline().split()[0])
        monkeypatch.setenv("KEL_HF_ENDPOINT", f"http://127.0.0.1:{port}")
        yield
    finally:
        process.kill()
        process.wait()
