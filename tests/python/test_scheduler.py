"""The task scheduler from Python: creating tasks, single runs and the dream task."""
import json

import pytest


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path


def agent_replying(answer):
    def agent(spec_json, task):
        return json.dumps({"name": json.loads(spec_json)["name"], "answer": answer + task,
                           "turns": 1, "tool_calls": 0, "duration_ms": 1.0, "error": None})
    return agent


def test_create_task_defaults_and_fresh_ids(kel, home):
    task = json.loads(kel.create_task("a", "b"))
    assert list(task) == ["id", "name", "prompt", "trigger", "schedule", "watch_path",
                          "agent_metadata", "max_turns", "system_prompt", "status", "created_at",
                          "last_run_at", "run_count", "executions", "enabled"]
    assert (task["trigger"], task["schedule"], task["status"], task["max_turns"]) == \
        ("manual", "", "pending", 10)
    assert len(task["id"]) == 10 and task["id"][8] == "-"
    assert json.loads(kel.create_task("a", "b"))["id"] != task["id"]
    assert list(home.iterdir()) == []


@pytest.mark.parametrize("kwargs,trigger,schedule", [
    ({"trigger": "interval", "schedule": "5m"}, "interval", "5m"),
    ({"trigger": "Interval", "schedule": "5m"}, "manual", "5m"),
    ({"schedule": "5m"}, "manual", ""),
    ({"trigger": "file_watch", "schedule": "x.txt"}, "file_watch", "x.txt"),
])
def test_create_task_trigger_and_schedule(kel, kwargs, trigger, schedule):
    task = json.loads(kel.create_task("a", "b", **kwargs))
    assert (task["trigger"], task["schedule"], task["watch_path"]) == (trigger, schedule, "")


def test_create_task_refuses_non_text(kel):
    with pytest.raises(TypeError, match="trigger"):
        kel.create_task("a", "b", trigger=3)


def test_run_task_returns_the_execution(kel):
    task = kel.create_task("writer", "hello", system_prompt="be kind")
    run = json.loads(kel.run_task(task, agent_fn=agent_replying("echo: ")))
    assert list(run) == ["execution_id", "started_at", "finished_at", "status", "answer",
                         "error", "duration_ms"]
    assert (run["status"], run["answer"], run["error"]) == ("completed", "echo: hello", None)
    assert isinstance(run["duration_ms"], float)


def test_run_task_records_a_raising_agent(kel):
    def agent(spec_json, task):
        raise ValueError("no luck")
    run = json.loads(kel.run_task(kel.create_task("writer", "x"), agent_fn=agent))
    assert run["status"] == "failed"
    assert run["answer"] == ""
    assert run["error"].startswith("agent 'writer' failed: Python agent error: ")
    assert "no luck" in run["error"]


def test_run_task_reads_the_task_before_the_runner(kel):
    with pytest.raises(ValueError, match="^invalid task JSON: "):
        kel.run_task("{", agent_fn=None)


def test_ensure_dream_task_writes_one_file(kel, home):
    assert kel.ensure_dream_task() is True
    assert kel.ensure_dream_task() is False
    files = list((home / ".kel" / "tasks").iterdir())
    assert len(files) == 1
    dream = json.loads(files[0].read_text())
    assert files[0].name == dream["id"] + ".json"
    assert (dream["name"], dream["prompt"], dream["trigger"], dream["schedule"]) == \
        ("kel-dream", "memory.consolidate", "interval", "1h")
