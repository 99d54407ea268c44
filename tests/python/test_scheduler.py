"""The task scheduler from Python: creating tasks, single runs, the trigger loop with its
refusals and Ctrl-C, and the dream task."""
import json

import pytest

from interrupt_support import run_until_interrupted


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


def test_run_task_loop_repeats_an_interval_task_to_the_limit(kel):
    task = kel.create_task("ticker", "tick", trigger="interval", schedule="1s")
    runs = json.loads(kel.run_task_loop(task, agent_fn=agent_replying("ok "),
                                        max_iterations=3))
    assert [r["answer"] for r in runs] == ["ok tick"] * 3
    assert len({r["execution_id"] for r in runs}) == 3
    assert kel.run_task_loop(task, agent_fn=agent_replying(""), max_iterations=0) == "[]"


@pytest.mark.parametrize("trigger", ["once", "manual"])
def test_run_task_loop_runs_once_and_manual_tasks_once(kel, trigger):
    task = kel.create_task("single", "x", trigger=trigger)
    runs = json.loads(kel.run_task_loop(task, agent_fn=agent_replying(""), max_iterations=0))
    assert [r["status"] for r in runs] == ["completed"]


PAUSE_REFUSED = "the pause must be a finite number of seconds from 0 up to 2\\^64"


@pytest.mark.parametrize("trigger,schedule,message", [
    ("interval", "-5m", "^invalid schedule '-5m': " + PAUSE_REFUSED + "$"),
    ("cron", "nan", "^invalid schedule 'nan': " + PAUSE_REFUSED + "$"),
    ("cron", "0 25 * * *",
     "^invalid cron schedule '0 25 \\* \\* \\*': hour field '25': 25 is out of range 0-23$"),
    ("file_watch", "x.txt", "^file_watch task has an empty watch_path$"),
])
def test_run_task_loop_refuses_tasks_that_cannot_run_right_before_any_run(
        kel, trigger, schedule, message):
    calls = []
    task = kel.create_task("t", "p", trigger=trigger, schedule=schedule)
    with pytest.raises(ValueError, match=message):
        kel.run_task_loop(task, agent_fn=lambda spec, text: calls.append(text))
    assert calls == []


LOOP_SCRIPT = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kel_runtime

def agent(spec_json, task):
    print("ran", flush=True)
    if sys.argv[2] == "inside":
        time.sleep(60)
    return json.dumps({"name": "n", "answer": "", "turns": 1, "tool_calls": 0,
                       "duration_ms": 1.0, "error": None})

task = kel_runtime.create_task("endless", "x", trigger="interval", schedule="0.05s")
try:
    kel_runtime.run_task_loop(task, agent_fn=agent)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("where", ["pause", "inside"])
def test_sigint_ends_an_endless_loop_with_keyboard_interrupt(build_dir, tmp_path, where):
    # Ctrl-C during the loop's pauses, or inside the agent (that run fails, the loop ends).
    script = tmp_path / "loop.py"
    script.write_text(LOOP_SCRIPT)
    first, out, _, code = run_until_interrupted(build_dir, script, where, timeout=2)
    assert first == "ran\n"
    assert out.splitlines()[-1] == "interrupted"
    assert code == 0
