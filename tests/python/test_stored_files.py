"""Stored files that are not what they should be: a FIFO no one writes to, a directory, a sparse
file far past any cap and a link to /dev/zero, at each place the runtime reads a file whole.
Each is refused (or, where the file is optional, passed over) at once, with the interpreter free
for a second thread throughout, and a file_watch loop on /dev/zero reads nothing and still ends
on Ctrl-C."""
import faulthandler
import json
import os
import threading
import time

import pytest

from inference_support import home, remote_schema  # noqa: F401
from interrupt_support import run_until_interrupted

KINDS = ["fifo", "directory", "sparse", "zero"]


def make_odd_file(path, kind):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "zero":
        path.symlink_to("/dev/zero")
    else:
        with open(path, "wb") as f:
            f.truncate(4 << 30)  # 4 GiB of nothing


class Ticker:
    """A second Python thread that counts while the call runs."""

    def __init__(self):
        self.ticks = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.005):
            self.ticks += 1

    def still_running(self):
        before = self.ticks
        deadline = time.monotonic() + 5
        while self.ticks == before and time.monotonic() < deadline:
            time.sleep(0.01)
        self.stop.set()
        self.thread.join(5)
        return self.ticks > before


def register(kel, home):
    kel.KelRuntime().register_model(json.dumps(remote_schema(1)))


def pull(kel, home):
    kel.KelRuntime().pull_model("Qwen3-0.6B")


def model_stats(kel, home):
    return json.loads(kel.KelRuntime().model_stats())


def dream_task(kel, home):
    return kel.ensure_dream_task()


def load_memory(kel, home):
    kel.KelRuntime().load_memory(str(home / "memory.json"))


# The place, the call that reads it, and what the call does with an odd file there: the
# exception and the start of its text, or none when the file is optional and passed over.
PLACES = [
    (".kel/models.json", register, RuntimeError, "models.json left unchanged: io error: cannot read "),
    (".cache/huggingface/token", pull, RuntimeError, "model download failed: "),
    (".kel/models/outcome_profiles.json", model_stats, None, None),
    (".kel/tasks/old.json", dream_task, None, None),
    ("memory.json", load_memory, OSError, ""),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("place, call, error, text", PLACES,
                         ids=[place for place, *_ in PLACES])
def test_odd_stored_files_are_refused_without_freezing_the_interpreter(
        kel, home, kind, place, call, error, text):
    path = home / place
    make_odd_file(path, kind)
    ticker = Ticker()
    # A call that blocked with the interpreter lock held would hang every thread: the watchdog
    # ends the process instead.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        if error is None:
            call(kel, home)
        else:
            with pytest.raises(error) as raised:
                call(kel, home)
            message = str(raised.value)
            assert message.startswith(text), message
            assert str(path) in message or "token file" in message, message
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert ticker.still_running()


WATCH_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import kel_runtime

task = json.loads(kel_runtime.create_task("watch", "x", trigger="file_watch", schedule="x"))
task["watch_path"] = "/dev/zero"
print("watching", flush=True)
try:
    kel_runtime.run_task_loop(json.dumps(task), agent_fn=lambda spec, text: 1 / 0)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_a_file_watch_on_dev_zero_reads_nothing_and_ends_on_ctrl_c(build_dir, tmp_path):
    script = tmp_path / "watch.py"
    script.write_text(WATCH_SCRIPT)
    first, out, _, code = run_until_interrupted(build_dir, script, wait=0.5)
    assert first == "watching\n"
    assert out.splitlines() == ["interrupted"]
    assert code == 0
