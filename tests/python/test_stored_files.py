"""Stored files that are not what they should be: a FIFO no one writes to, a directory, a sparse
file far past any cap and a zero device (private, made by the test), at each place the runtime
reads a file whole. Each is refused (or, where the file is optional, passed over) at once, with the
interpreter free for a second thread throughout, and a file_watch loop on a zero device reads
nothing and still ends on Ctrl-C. And the places the runtime writes whole, given a FIFO, a device (a private null
device made by the test, never one of /dev's), a directory or a socket, directly or through a
link: the write fails clearly and the node stays as it was. ensure_dream_task on a task
directory that is read-only or full (in a private mount namespace) raises, and persist_memory and
register_model on a full one raise naming the file they were asked to write."""
import faulthandler
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from inference_support import home, remote_schema  # noqa: F401
from interrupt_support import run_until_interrupted

KINDS = ["fifo", "directory", "sparse", "zero"]
# The character devices a test makes for itself: an endless zero device and a null device.
DEVICE_NUMBERS = {"zero": (1, 5), "device": (1, 3)}


def make_odd_file(path, kind):
    """Puts the odd file of `kind` at `path`; skips the test when a device cannot be made."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind in DEVICE_NUMBERS:  # a private device, never one of /dev's
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(*DEVICE_NUMBERS[kind]))
        except PermissionError:
            pytest.skip("making a device node is not allowed here")
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(path))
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
task["watch_path"] = sys.argv[2]
print("watching", flush=True)
try:
    kel_runtime.run_task_loop(json.dumps(task), agent_fn=lambda spec, text: 1 / 0)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_a_file_watch_on_a_zero_device_reads_nothing_and_ends_on_ctrl_c(build_dir, tmp_path):
    script = tmp_path / "watch.py"
    script.write_text(WATCH_SCRIPT)
    zero = tmp_path / "zero"
    make_odd_file(zero, "zero")
    first, out, _, code = run_until_interrupted(build_dir, script, zero, wait=0.5)
    assert first == "watching\n"
    assert out.splitlines() == ["interrupted"]
    assert code == 0


SPECIAL_KINDS = ["fifo", "device", "directory", "socket"]


def identity(path):
    st = os.lstat(path)
    return st.st_dev, st.st_ino, st.st_mode, st.st_rdev


def temporaries(directory):
    return [p.name for p in directory.iterdir() if ".tmp-" in p.name]


@pytest.mark.parametrize("linked", [False, True], ids=["direct", "through-a-link"])
@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_persist_memory_refuses_what_is_not_a_regular_file(kel, tmp_path, kind, linked):
    node = tmp_path / "node"
    make_odd_file(node, kind)
    target = tmp_path / "memory.json"
    if linked:
        target.symlink_to(node)
    else:
        target = node
    before = identity(node)
    rt = kel.KelRuntime()
    rt.add_fact("city", "Paris", "pattern")
    with pytest.raises(OSError) as raised:
        rt.persist_memory(str(target))
    message = str(raised.value)
    assert message.startswith(f"cannot write {target}: "), message
    assert message.endswith(", not a regular file; it was left as it is"), message
    assert identity(node) == before
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_register_model_leaves_a_models_json_that_is_not_a_file(kel, home, kind):
    node = home / ".kel" / "models.json"
    make_odd_file(node, kind)
    before = identity(node)
    with pytest.raises(RuntimeError, match=f"models.json left unchanged: .*{node}"):
        kel.KelRuntime().register_model(json.dumps(remote_schema(1)))
    assert identity(node) == before


@pytest.mark.parametrize("kind", SPECIAL_KINDS)
def test_statistics_saves_leave_nodes_and_the_answer_stands(kel, home, llama_server, monkeypatch,
                                                             kind):
    """key_pool_stats.json links to the node, outcome_profiles.json is one: a remote infer
    answers as usual and both stay as they were."""
    from inference_support import KEY_ENV, MODEL_ID

    server = llama_server()
    monkeypatch.setenv(KEY_ENV, server.api_key)
    kel.KelRuntime().register_model(json.dumps(remote_schema(server.port)))
    models = home / ".kel" / "models"
    node = home / "node"
    make_odd_file(node, kind)
    (models / "key_pool_stats.json").parent.mkdir(parents=True, exist_ok=True)
    (models / "key_pool_stats.json").symlink_to(node)
    profiles = models / "outcome_profiles.json"
    make_odd_file(profiles, kind)
    before = identity(node), identity(profiles)
    assert kel.KelRuntime().infer("Say hi", MODEL_ID, 4)
    assert (identity(node), identity(profiles)) == before
    assert os.path.islink(models / "key_pool_stats.json")
    assert temporaries(models) == []


# What the scripts below, run in a private mount namespace, share: a small tmpfs mounted on a
# directory and filled up, seen by the script's process alone and going with it.
MOUNT_FULL_TMPFS = textwrap.dedent(r"""
    import os, subprocess
    def mount_full_tmpfs(directory):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", directory], check=True)
        fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError:
            os.close(fd)
""")

# Makes the task directory read-only (a bind mount) or full.
DREAM_SCRIPT = MOUNT_FULL_TMPFS + textwrap.dedent(r"""
    import os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    import kel_runtime
    tasks = os.path.join(os.environ["HOME"], ".kel", "tasks")
    os.makedirs(tasks)
    def mount(*args):
        subprocess.run(["mount", *args], check=True)
    if sys.argv[2] == "read-only":
        mount("--bind", tasks, tasks)
        mount("-o", "remount,bind,ro", tasks)
    else:
        mount_full_tmpfs(tasks)
    try:
        kel_runtime.ensure_dream_task()
        print("no error")
    except RuntimeError as error:
        print("RuntimeError:", error)
""")


def run_in_private_mounts(build_dir, tmp_path, script, *args):
    """Runs the script with the module's directory and `args` in a mount namespace of its own,
    with HOME a fresh directory; its standard output."""
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root for a private mount namespace")
    path = tmp_path / "script.py"
    path.write_text(script)
    home = tmp_path / "home"
    home.mkdir()
    done = subprocess.run([unshare, "-m", "--propagation", "private", sys.executable, str(path),
                           str(build_dir / "python"), *args],
                          env=dict(os.environ, HOME=str(home)), capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0 and "unshare failed" in done.stderr:
        pytest.skip("private mount namespaces are not allowed here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("state, reason", [("read-only", "Read-only file system"),
                                           ("full", "No space left on device")])
def test_ensure_dream_task_raises_when_it_cannot_write(build_dir, tmp_path, state, reason):
    out = run_in_private_mounts(build_dir, tmp_path, DREAM_SCRIPT, state)
    assert out.startswith("RuntimeError: "), out
    assert reason in out, out


# Fills a small tmpfs mounted on ~/.kel, then saves a memory file there and registers a model
# (whose models.json lives there), and prints what each raised and what the directory holds.
FULL_SAVES_SCRIPT = MOUNT_FULL_TMPFS + textwrap.dedent(r"""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    import kel_runtime
    full = os.path.join(os.environ["HOME"], ".kel")
    os.makedirs(full)
    mount_full_tmpfs(full)
    rt = kel_runtime.KelRuntime()
    rt.add_fact("city", "Paris", "pattern")
    raised = {}
    memory_file = os.path.join(full, "mem.json")
    for name, call in [("persist_memory", lambda: rt.persist_memory(memory_file)),
                       ("register_model", lambda: rt.register_model(sys.argv[2]))]:
        try:
            call()
        except Exception as error:
            raised[name] = f"{type(error).__name__}: {error}"
    print(json.dumps({"raised": raised, "left": sorted(os.listdir(full))}))
""")


def test_saves_on_a_full_disk_raise_naming_the_file_asked_for(build_dir, tmp_path):
    out = json.loads(run_in_private_mounts(build_dir, tmp_path, FULL_SAVES_SCRIPT,
                                           json.dumps(remote_schema(1))))
    full = tmp_path / "home" / ".kel"
    assert out["raised"] == {
        "persist_memory": f"OSError: cannot write {full / 'mem.json'}: "
                          "No space left on device",
        "register_model": f"RuntimeError: cannot write {full / 'models.json'}: "
                          "No space left on device",
    }
    assert [name for name in out["left"] if ".tmp-" in name] == []
