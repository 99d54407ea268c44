"""The built-in write_file and edit_file as users run them: appenders that overlap, in threads and
in processes; a directory the user may not write; an append that the system stops part-way."""
import json
import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from conftest import MODULE_DIR, proposal, tool

# Run by each appending process: wait for the word, then append its lines one proposal each.
APPENDER = """
import json, sys
import kel_runtime
path, who, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rt = kel_runtime.KelRuntime()
rt.register_agent_basics()
print("ready", flush=True)
sys.stdin.readline()
for i in range(count):
    action = {"type": "tool_call", "tool": "write_file",
              "parameters": {"path": path, "content": f"{who} {i}\\n", "append": True}}
    [result] = json.loads(rt.execute_proposal(json.dumps({"actions": [action]}), None))["results"]
    assert result["status"] == "succeeded", result
"""


def child_env(home):
    return {"PYTHONPATH": str(MODULE_DIR), "HOME": str(home), "PATH": os.environ.get("PATH", "")}


def appended(rt, path, content):
    action = tool("a", "write_file", {"path": str(path), "content": content, "append": True})
    [result] = json.loads(rt.execute_proposal(proposal(action), None))["results"]
    return result


def expected_lines(writers, count):
    return sorted(f"{who} {i}" for who in writers for i in range(count))


def test_appends_from_overlapping_processes_all_land(tmp_path):
    log = tmp_path / "log.txt"
    writers = ["p0", "p1", "p2"]
    children = [subprocess.Popen([sys.executable, "-c", APPENDER, str(log), who, "50"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=child_env(tmp_path)) for who in writers]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n"
        for child in children:  # all start appending together
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            assert child.wait(120) == 0
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert sorted(log.read_text().splitlines()) == expected_lines(writers, 50)


def test_appends_from_overlapping_threads_all_land(kel, tmp_path):
    log = tmp_path / "log.txt"
    writers = ["t0", "t1", "t2", "t3"]
    start = threading.Barrier(len(writers), timeout=60)
    failures = []

    def append_lines(who):
        rt = kel.KelRuntime()  # one runtime each: a runtime runs one proposal at a time
        rt.register_agent_basics()
        start.wait()
        for i in range(30):
            result = appended(rt, log, f"{who} {i}\n")
            if result["status"] != "succeeded":
                failures.append(result)

    threads = [threading.Thread(target=append_lines, args=(who,)) for who in writers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert failures == []
    assert sorted(log.read_text().splitlines()) == expected_lines(writers, 30)


# Run as an unprivileged user: an append, a whole write and an edit of files it may write, in a
# directory it may not. A root child becomes that user once the module is loaded, so the
# interpreter and the module need not be where that user may read them.
LOCKED_DIRECTORY_USER = """
import json, os, sys
import kel_runtime
directory, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
rt = kel_runtime.KelRuntime()
rt.register_agent_basics()
actions = [
    {"type": "tool_call", "tool": "write_file", "failure_behavior": "skip",
     "parameters": {"path": directory + "/log.txt", "content": " and more", "append": True}},
    {"type": "tool_call", "tool": "write_file", "failure_behavior": "skip",
     "parameters": {"path": directory + "/whole.txt", "content": "all new"}},
    {"type": "tool_call", "tool": "edit_file", "failure_behavior": "skip",
     "parameters": {"path": directory + "/edit.txt", "old_text": "old", "new_text": "new"}},
]
results = json.loads(rt.execute_proposal(json.dumps({"actions": actions}), None))["results"]
print(json.dumps([[r["status"], r.get("error")] for r in results]))
"""


@pytest.fixture
def unprivileged_user():
    """The uid and gid of "nobody" when this process may become it, else the reason it cannot."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("the suite runs as root and this machine has no user 'nobody' to become")
    return entry.pw_uid, entry.pw_gid


def test_files_the_user_may_write_are_written_in_a_directory_it_may_not(unprivileged_user):
    uid, gid = unprivileged_user
    # Outside tmp_path, whose parents only root may enter.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kel-locked-"))
    try:
        scratch.chmod(0o755)
        directory = scratch / "locked"
        directory.mkdir()
        files = {"log.txt": "start", "whole.txt": "all old", "edit.txt": "the old text"}
        for name, text in files.items():
            (directory / name).write_text(text)
            os.chown(directory / name, uid, gid)
        os.link(directory / "whole.txt", scratch / "whole-link.txt")
        directory.chmod(0o555)
        home = scratch / "home"
        home.mkdir()
        os.chown(home, uid, gid)
        done = subprocess.run(
            [sys.executable, "-c", LOCKED_DIRECTORY_USER, str(directory), str(uid), str(gid)],
            capture_output=True, text=True, timeout=60, env=child_env(home))
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [["succeeded", None]] * 3
        assert (directory / "log.txt").read_text() == "start and more"
        assert (directory / "whole.txt").read_text() == "all new"
        assert (scratch / "whole-link.txt").read_text() == "all new", "written in place"
        assert (directory / "edit.txt").read_text() == "the new text"
        assert sorted(os.listdir(directory)) == sorted(files)
    finally:
        (scratch / "locked").chmod(0o755)
        shutil.rmtree(scratch)


# Run with a file-size limit: the append stops when the file reaches it.
SIZE_LIMITED_APPEND = """
import json, resource, signal, sys
import kel_runtime
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write then fails with EFBIG instead
resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10))
rt = kel_runtime.KelRuntime()
rt.register_agent_basics()
action = {"type": "tool_call", "tool": "write_file",
          "parameters": {"path": sys.argv[1], "content": "0123456789abcdefghij", "append": True}}
[result] = json.loads(rt.execute_proposal(json.dumps({"actions": [action]}), None))["results"]
print(json.dumps([result["status"], result.get("error")]))
"""


def test_an_append_stopped_part_way_says_how_much_landed(tmp_path):
    log = tmp_path / "log.txt"
    log.write_text("four")
    done = subprocess.run([sys.executable, "-c", SIZE_LIMITED_APPEND, str(log)],
                          capture_output=True, text=True, timeout=60, env=child_env(tmp_path))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        "failed", f"failed to append file '{log}': File too large (os error 27); "
                  "6 of 20 bytes were appended"]
    assert log.read_text() == "four012345"
