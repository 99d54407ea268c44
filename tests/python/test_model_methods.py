"""The model methods: local model list and downloads (against the fake Hub), removal, the
unified registry, registration into models.json, routing decisions and outcome statistics."""
import inspect
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from inference_support import (MODEL_ID, home, openai_reply, remote,  # noqa: F401
                               remote_schema)

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_HUB = ROOT / "tests" / "support" / "fake_hub.py"


@pytest.mark.parametrize("name, signature, doc", [
    ("list_models", "()", "List available models."),
    ("pull_model", "(name)", "Download a model."),
    ("remove_model", "(name)", "Remove a downloaded model."),
    ("list_models_unified", "()",
     "List all models from the unified registry (local + remote). Returns JSON array."),
    ("register_model", "(schema_json)",
     "Register a model by persisting its schema to ~/.kel/models.json."),
    ("route_model", "(prompt)", "Route a prompt and return the routing decision as JSON."),
    ("model_stats", "()", "Get model performance stats as JSON."),
])
def test_signatures_and_docstrings(kel, name, signature, doc):
    method = getattr(kel.KelRuntime(), name)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


@pytest.fixture
def hub_with(tmp_path, monkeypatch):
    """Starts the fake Hub with its JSON settings (faults, ...), serving the repositories written
    under its root through the function it gives; its requests are logged in tmp_path/hub.log."""
    processes = []

    def start(config=None):
        root = tmp_path / "hub"
        root.mkdir()
        settings = tmp_path / "hub.json"
        settings.write_text(json.dumps(config or {}))
        process = subprocess.Popen(
            [sys.executable, str(FAKE_HUB), "--root", str(root), "--config", str(settings),
             "--log", str(tmp_path / "hub.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(process)
        port = int(process.stdout.readline().split()[0])
        monkeypatch.setenv("KEL_HF_ENDPOINT", f"http://127.0.0.1:{port}")
        monkeypatch.setenv("HF_HOME", str(tmp_path / "hf-cache"))

        def add(repo, path, content):
            target = root / repo / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)

        return add

    yield start
    for process in processes:
        process.stdin.close()
        process.wait()


@pytest.fixture
def hub(hub_with):
    """The fake Hub serving the repositories written under its root."""
    return hub_with()


def serve_qwen3_0_6b(hub):
    hub("Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q8_0.gguf", b"GGUF weights")
    hub("Qwen/Qwen3-0.6B", "tokenizer.json", b"{}")


def downloaded(rt):
    return {m["name"]: m["downloaded"] for m in json.loads(rt.list_models())}


def test_pull_model_downloads_and_list_models_shows_it(kel, home, hub):
    serve_qwen3_0_6b(hub)
    rt = kel.KelRuntime()
    listed = json.loads(rt.list_models())
    assert len(listed) == 6 and not any(m["downloaded"] for m in listed)
    assert list(listed[0]) == ["name", "hf_repo", "hf_filename", "tokenizer_repo", "role",
                               "param_count", "quantized_size_mb", "downloaded"]
    assert all(isinstance(m["param_count"], str) for m in listed)
    path = pathlib.Path(rt.pull_model("qwen3-0.6b"))
    assert path == home / ".kel" / "models" / "Qwen3-0.6B"
    assert (path / "model.gguf").read_bytes() == b"GGUF weights"
    assert (path / "tokenizer.json").read_bytes() == b"{}"
    assert downloaded(rt)["Qwen3-0.6B"] is True
    assert sum(downloaded(rt).values()) == 1


def test_pull_model_failures_raise_runtime_error(kel, home, hub):
    rt = kel.KelRuntime()
    with pytest.raises(RuntimeError, match="^model not found: no-such-model$"):
        rt.pull_model("no-such-model")
    with pytest.raises(RuntimeError, match="^model download failed: "):
        rt.pull_model("Qwen3-0.6B")  # the Hub has no such repository
    assert not (home / ".kel" / "models" / "Qwen3-0.6B").exists(), "no empty directory is left"
    with pytest.raises(RuntimeError) as failed:
        rt.pull_model("x" * (1 << 20))
    assert str(failed.value) == "model not found: " + "x" * 256 + " [cut]"


WEIGHTS = "Qwen/Qwen3-0.6B-GGUF/Qwen3-0.6B-Q8_0.gguf"


# Two pulls of one model at once: the first pull's weights request is answered after a short
# wait, the second's after a longer one, so the first has ended (cut, or whole) while the second
# still downloads. A failed pull takes nothing away from the other.
@pytest.mark.parametrize("first, first_fails", [("cut", True), ("whole", False)])
def test_two_pulls_of_one_model_at_once_leave_the_second_one_whole(kel, home, hub_with, tmp_path,
                                                                    first, first_fails):
    serve_qwen3_0_6b(hub_with({"faults": {WEIGHTS: [{"kind": first, "wait": 0.3},
                                                    {"kind": "whole", "wait": 1.0}]}}))
    rt = kel.KelRuntime()
    log = tmp_path / "hub.log"
    outcomes = {}

    def pull(which):
        try:
            outcomes[which] = pathlib.Path(rt.pull_model("Qwen3-0.6B"))
        except RuntimeError as error:
            outcomes[which] = str(error)

    def weights_requests():
        lines = log.read_text().splitlines() if log.exists() else []
        return sum(json.loads(line)["path"].endswith("Qwen3-0.6B-Q8_0.gguf") for line in lines)

    threads = [threading.Thread(target=pull, args=(which,)) for which in ("first", "second")]
    threads[0].start()
    deadline = time.monotonic() + 10
    while weights_requests() == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    threads[1].start()
    for thread in threads:
        thread.join(timeout=60)
    directory = home / ".kel" / "models" / "Qwen3-0.6B"
    if first_fails:
        assert str(outcomes["first"]).startswith(
            "model download failed: Qwen3-0.6B-Q8_0.gguf: "), outcomes["first"]
    else:
        assert outcomes["first"] == directory
    assert outcomes["second"] == directory
    assert (directory / "model.gguf").read_bytes() == b"GGUF weights"
    assert (directory / "tokenizer.json").read_bytes() == b"{}"
    assert sorted(os.listdir(directory)) == ["model.gguf", "tokenizer.json"]


def test_remove_model_by_name_in_any_case_and_its_failures(kel, home):
    rt = kel.KelRuntime()
    directory = home / ".kel" / "models" / "Qwen3-0.6B"
    (directory / "sub").mkdir(parents=True)
    (directory / "sub" / "model.gguf").write_bytes(b"x")
    assert rt.remove_model("QWEN3-0.6b") is None
    assert not directory.exists()
    assert rt.remove_model("Qwen3-0.6B") is None, "a model never downloaded is removed quietly"
    with pytest.raises(RuntimeError) as failed:
        rt.remove_model("No-Such")
    assert str(failed.value) == "model not found: No-Such"


def registered(home):
    return json.loads((home / ".kel" / "models.json").read_text())


def test_register_model_writes_replaces_and_shows_in_a_new_runtime(kel, home):
    rt = kel.KelRuntime()
    before = {m["id"] for m in json.loads(rt.list_models_unified())}
    first, other = remote_schema(1), remote_schema(2, model_id="other/model")
    rt.register_model(json.dumps(first))
    assert [s["id"] for s in registered(home)] == [MODEL_ID]
    rt.register_model(json.dumps(other))
    first["name"] = "renamed"
    assert rt.register_model(json.dumps(first)) is None
    saved = registered(home)
    assert [(s["id"], s["name"]) for s in saved] == [("other/model", "fake-model"),
                                                     (MODEL_ID, "renamed")]
    assert list(saved[0]) == ["id", "name", "provider", "family", "version", "capabilities",
                              "context_length", "param_count", "quantization", "performance",
                              "cost", "source", "tags", "supported_params"]
    text = (home / ".kel" / "models.json").read_text()
    assert text.startswith('[\n  {\n    "id": "other/model",') and not text.endswith("\n")
    # The running engine keeps its registry; a runtime made now reads the file.
    assert {m["id"] for m in json.loads(rt.list_models_unified())} == before
    unified = json.loads(kel.KelRuntime().list_models_unified())
    assert [m["id"] for m in unified] == sorted(m["id"] for m in unified)
    [summary] = [m for m in unified if m["id"] == MODEL_ID]
    assert summary == {"id": MODEL_ID, "name": "renamed", "provider": "fake",
                       "capabilities": ["generate"], "param_count": "", "size_mb": 0,
                       "context_length": 32768, "available": True, "is_local": False}


def test_register_model_refuses_bad_schemas_and_unreadable_files(kel, home):
    rt = kel.KelRuntime()
    for text, message in [("not json", "invalid model schema: expected ident at line 1 column 2"),
                          ('{"id": "x"}', "invalid model schema: missing field `name`")]:
        with pytest.raises(ValueError) as failed:
            rt.register_model(text)
        assert str(failed.value).startswith(message)
    assert not (home / ".kel").exists()
    (home / ".kel").mkdir()
    (home / ".kel" / "models.json").write_text("[{\"broken\": ")
    with pytest.raises(RuntimeError, match="models.json left unchanged: .*parse models.json"):
        rt.register_model(json.dumps(remote_schema(1)))
    assert (home / ".kel" / "models.json").read_text() == "[{\"broken\": "


def test_register_model_creates_a_missing_kel_directory(kel, home):
    assert not (home / ".kel").exists()
    kel.KelRuntime().register_model(json.dumps(remote_schema(1)))
    assert [s["id"] for s in registered(home)] == [MODEL_ID]


@pytest.mark.parametrize("prompt, complexity", [
    ("What is 2+2?", "simple"),
    ("Compare these two architectures step by step and explain the trade-offs.", "complex"),
])
def test_route_model_writes_the_ten_keys_in_order(kel, home, prompt, complexity):
    text = kel.KelRuntime().route_model(prompt)
    decision = json.loads(text)
    assert list(decision) == ["model_id", "model_name", "task", "complexity", "reason",
                              "strategy", "predicted_quality", "fallbacks", "context_length",
                              "needs_compaction"]
    assert decision["complexity"] == complexity
    assert decision["strategy"] in ("schema_based", "profile_based", "exploration", "explicit")
    assert isinstance(decision["fallbacks"], list) and decision["model_id"] not in decision["fallbacks"]
    assert " " not in text.replace(decision["reason"], "").replace(decision["model_name"], "")


def test_model_stats_is_empty_on_a_fresh_engine_and_counts_calls_after(kel, remote):
    remote([openai_reply("ok", usage={"prompt_tokens": 3, "completion_tokens": 1,
                                      "total_tokens": 4})])
    rt = kel.KelRuntime()
    assert rt.model_stats() == "[]"
    rt.infer("hello", MODEL_ID)
    rt.infer_tracked("hello", MODEL_ID)
    [profile] = [p for p in json.loads(rt.model_stats()) if p["model_id"] == MODEL_ID]
    assert list(profile) == ["model_id", "total_calls", "success_count", "fail_count",
                             "total_latency_ms", "total_input_tokens", "total_output_tokens",
                             "task_stats", "ema_quality", "quality_per_1k_tokens", "updated_at"]
    assert (profile["total_calls"], profile["success_count"], profile["fail_count"]) == (2, 2, 0)
    assert profile["total_output_tokens"] == 2


def test_a_registered_name_that_is_no_path_component_never_becomes_a_path(kel, home):
    # Names are stored as given (a remote model's name is what its provider is sent); the
    # operations that make a path of one refuse it, and nothing outside the models directory
    # is touched.
    outside = home / ".kel" / "escape"
    outside.mkdir(parents=True)
    schema = remote_schema(1, model_id="odd/model", name="../escape")
    kel.KelRuntime().register_model(json.dumps(schema))
    assert registered(home)[0]["name"] == "../escape"
    rt = kel.KelRuntime()
    with pytest.raises(RuntimeError, match=r"^inference failed: invalid model name: \.\./escape$"):
        rt.remove_model("odd/model")
    assert outside.is_dir()
