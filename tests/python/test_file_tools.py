"""The built-in write_file and edit_file as users run them: appenders that overlap, in threads and
in processes, and an editor or an in-place whole writer in another process beside an appender; a
directory the user may not write; files the user may not write, or may write but not own; in-place
writes and an append that a file-size limit stops."""
import json
import os
import pathlib
import pwd
import shutil
import stat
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


# Run by a changing process: becomes the user given (a root child does so once the module is
# loaded), waits for the word, then until the stop file appears either edits the counter on the
# file's first line ("edit") or writes the whole file anew ("whole"), one proposal each. A whole
# write is a line naming its round and filler lines, about as long as the file was just before
# (give or take a few hundred bytes), so that one that kept old bytes past its own end shows
# them; right after it the file must hold its text followed only by whole appended lines, one
# after the other ("a <n>", "a <n + 1>", ...), and perhaps the start of one still landing. Prints
# the changes made and the ends of the first few files that broke that rule.
CHANGER = """
import json, os, random, re, sys, time
import kel_runtime
kind, path, stop, uid, gid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if uid >= 0 and os.geteuid() == 0:
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
rt = kel_runtime.KelRuntime()
rt.register_agent_basics()

def appended_after(text, content):
    if not text.startswith(content):
        return False
    numbers = []
    # A read may see the last append still landing: an unended last line is that one.
    for line in text[len(content):text.rindex("\\n") + 1].splitlines(keepends=True):
        if not re.fullmatch(r"a \\d+\\n", line):
            return False
        numbers.append(int(line[2:-1]))
    return all(b == a + 1 for a, b in zip(numbers, numbers[1:]))

print("ready", flush=True)
sys.stdin.readline()
made, broken = 0, []
while not os.path.exists(stop):
    if kind == "edit":
        tool, parameters = "edit_file", {"path": path, "old_text": f"edits: {made}\\n",
                                         "new_text": f"edits: {made + 1}\\n"}
    else:
        head = f"whole write {made + 1}\\n"
        size = os.stat(path).st_size + random.randrange(-200, 200)
        content = head + FILLER * (max(0, size - len(head)) // len(FILLER))
        tool, parameters = "write_file", {"path": path, "content": content}
    action = {"type": "tool_call", "tool": tool, "parameters": parameters}
    [result] = json.loads(rt.execute_proposal(json.dumps({"actions": [action]}), None))["results"]
    assert result["status"] == "succeeded", result
    made += 1
    if kind == "whole":
        with open(path) as f:
            text = f.read()
        if not appended_after(text, content) and len(broken) < 3:
            broken.append(text[len(head):][-300:])
    time.sleep(0.002)  # leaves the appender turns, as an agent's pace would
print(json.dumps([made, broken]), flush=True)
"""
FILLER = "a line of the whole write\n"
APPENDED = 2000


def run_changer_beside_appender(home, path, kind, user=(-1, -1)):
    """Runs the changer of `kind` (as `user`) and an appender of the lines "a 0" to "a 1999" on
    `path` together, the changer until the appender is done; the changes the changer made,
    checking that after each whole write the file held what the changer's rule says."""
    stop = home / "stop"
    changer = subprocess.Popen(
        [sys.executable, "-c", f"FILLER = {FILLER!r}\n" + CHANGER, kind, str(path), str(stop),
         str(user[0]), str(user[1])],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env(home))
    appending = subprocess.Popen([sys.executable, "-c", APPENDER, str(path), "a", str(APPENDED)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=child_env(home))
    try:
        for child in (changer, appending):
            assert child.stdout.readline() == "ready\n"
        for child in (changer, appending):
            child.stdin.write("go\n")
            child.stdin.flush()
        assert appending.wait(120) == 0
        stop.touch()
        made, broken = json.loads(changer.stdout.readline())
        assert changer.wait(60) == 0
    finally:
        for child in (changer, appending):
            if child.poll() is None:
                child.kill()
                child.wait()
    assert made > 0, "the changer made no change while the appender ran"
    assert broken == [], "the ends of files that held more than the write and whole lines"
    return made


def appended_lines():
    return [f"a {i}\n" for i in range(APPENDED)]


def test_edits_in_another_process_lose_none_of_the_appended_lines(tmp_path):
    log = tmp_path / "log.txt"
    log.write_text("edits: 0\n")
    made = run_changer_beside_appender(tmp_path, log, "edit")
    first, *rest = log.read_text().splitlines(keepends=True)
    assert first == f"edits: {made}\n"
    lost = set(appended_lines()) - set(rest)
    assert not lost, f"{len(lost)} of {APPENDED} appended lines lost"
    assert rest == appended_lines()


def test_a_whole_write_in_place_beside_an_appender_leaves_the_new_text_and_whole_lines(
        unprivileged_user, scratch):
    """Root's 0666 file in the user's directory: the user writes it in place (a replacement could
    not be given to root), and right after each write the file holds its text followed only by
    the lines appended after it."""
    if os.geteuid() != 0:
        pytest.skip("giving files to root needs the suite to run as root")
    directory = scratch / "own"
    directory.mkdir()
    os.chown(directory, *unprivileged_user)
    log = directory / "log.txt"
    log.write_text("whole write 0\n")
    log.chmod(0o666)
    made = run_changer_beside_appender(scratch / "home", log, "whole", user=unprivileged_user)
    assert log.read_text().startswith(f"whole write {made}\n")
    assert attributes(log) == (0, 0, 0o666)
    assert os.listdir(directory) == ["log.txt"]


# Runs the actions given as JSON, as an unprivileged user when one is given, under a file-size
# limit when one is given (SIGXFSZ ignored, so a write past it fails with EFBIG instead), and
# prints each action's status and error. A root child becomes that user once the module is
# loaded, so the interpreter and the module need not be where that user may read them.
ACTIONS_RUNNER = """
import json, os, resource, signal, sys
import kel_runtime
uid, gid, size_limit, actions = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if uid >= 0 and os.geteuid() == 0:
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
if size_limit >= 0:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))
rt = kel_runtime.KelRuntime()
rt.register_agent_basics()
results = json.loads(rt.execute_proposal(json.dumps({"actions": json.loads(actions)}), None))
print(json.dumps([[r["status"], r.get("error")] for r in results["results"]]))
"""


def run_actions(home, actions, user=(-1, -1), size_limit=-1):
    """The [status, error] of each action, run in a child process as `user` (uid, gid)."""
    done = subprocess.run(
        [sys.executable, "-c", ACTIONS_RUNNER, str(user[0]), str(user[1]), str(size_limit),
         json.dumps(actions)],
        capture_output=True, text=True, timeout=60, env=child_env(home))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def file_tool(name, **parameters):
    """An action of a file tool whose failure lets the next actions run ("skipped")."""
    return {"type": "tool_call", "tool": name, "failure_behavior": "skip",
            "parameters": {key: str(value) if isinstance(value, pathlib.Path) else value
                           for key, value in parameters.items()}}


def whole_write(path, content):
    return file_tool("write_file", path=path, content=content)


def edit(path, old_text, new_text):
    return file_tool("edit_file", path=path, old_text=old_text, new_text=new_text)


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


@pytest.fixture
def scratch(unprivileged_user):
    """A private directory the user may enter, with a home of the user's own in it; outside
    tmp_path, whose parents only root may enter."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="kel-user-"))
    directory.chmod(0o755)
    home = directory / "home"
    home.mkdir()
    os.chown(home, *unprivileged_user)
    yield directory
    for inner in directory.rglob("*"):
        if inner.is_dir() and not inner.is_symlink():
            inner.chmod(0o755)
    shutil.rmtree(directory)


def test_files_the_user_may_write_are_written_in_a_directory_it_may_not(unprivileged_user, scratch):
    directory = scratch / "locked"
    directory.mkdir()
    files = {"log.txt": "start", "whole.txt": "all old", "edit.txt": "the old text"}
    for name, text in files.items():
        (directory / name).write_text(text)
        os.chown(directory / name, *unprivileged_user)
    os.link(directory / "whole.txt", scratch / "whole-link.txt")
    directory.chmod(0o555)
    actions = [
        file_tool("write_file", path=directory / "log.txt", content=" and more", append=True),
        whole_write(directory / "whole.txt", "all new"),
        edit(directory / "edit.txt", "old", "new"),
    ]
    results = run_actions(scratch / "home", actions, user=unprivileged_user)
    assert results == [["succeeded", None]] * 3
    assert (directory / "log.txt").read_text() == "start and more"
    assert (directory / "whole.txt").read_text() == "all new"
    assert (scratch / "whole-link.txt").read_text() == "all new", "written in place"
    assert (directory / "edit.txt").read_text() == "the new text"
    assert sorted(os.listdir(directory)) == sorted(files)


def attributes(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


# Files in a directory the user owns, by owner and mode, and whether a whole write and an edit
# of each are refused (with the path: the user may not write the file itself) or written; either
# way the file keeps its owner and mode (root's writable file is written in place, since a
# replacement could not be given to root).
OWNED_FILES = [
    ("root", 0o644, "refused"),
    ("user", 0o444, "refused"),
    ("user", 0o640, "written"),
    ("root", 0o666, "written"),
]


def test_a_whole_write_or_edit_keeps_owner_and_mode_and_is_refused_where_the_user_may_not_write(
        unprivileged_user, scratch):
    if os.geteuid() != 0:
        pytest.skip("giving files to root needs the suite to run as root")
    directory = scratch / "own"
    directory.mkdir()
    os.chown(directory, *unprivileged_user)
    owners = {"root": (0, 0), "user": unprivileged_user}
    actions, expected = [], []
    for owner, mode, outcome in OWNED_FILES:
        for name, action, after in [
                ("whole", lambda p: whole_write(p, "all new"), "all new"),
                ("edit", lambda p: edit(p, "old", "new"), "the new text")]:
            path = directory / f"{owner}-{mode:o}-{name}.txt"
            path.write_text("the old text")
            os.chown(path, *owners[owner])
            path.chmod(mode)
            actions.append(action(path))
            expected.append((path, owners[owner] + (mode,), outcome, after))
    results = run_actions(scratch / "home", actions, user=unprivileged_user)
    for (path, kept, outcome, after), result in zip(expected, results):
        if outcome == "refused":
            error = f"failed to write file '{path}': Permission denied (os error 13)"
            assert result == ["skipped", error], path.name
            assert path.read_text() == "the old text", path.name
        else:
            assert result == ["succeeded", None], path.name
            assert path.read_text() == after, path.name
        assert attributes(path) == kept, path.name
    assert sorted(os.listdir(directory)) == sorted(path.name for path, *_ in expected)


# In-place writes under a file-size limit of 10 bytes: the old text, the action on its file and
# the text after it, none for one that does not fit: that fails before a byte of the old text
# is overwritten, whether the file is shorter or longer than the limit.
SIZE_LIMITED_IN_PLACE = [
    ("short", lambda p: whole_write(p, "0123456789abcdefghij"), None),
    ("a thirty byte long file's text", lambda p: whole_write(p, "0123456789abcdefghij"), None),
    ("an old one", lambda p: edit(p, "old", "0123456789abcdefghij"), None),
    ("a thirty byte long file's text", lambda p: whole_write(p, "fits"), "fits"),
    ("an old one", lambda p: edit(p, "an old one", "new"), "new"),
]


def test_an_in_place_write_that_does_not_fit_leaves_the_old_bytes_exact(unprivileged_user, scratch):
    directory = scratch / "locked"
    directory.mkdir()
    paths = [directory / f"f{i}.txt" for i in range(len(SIZE_LIMITED_IN_PLACE))]
    for path, (old, _, _) in zip(paths, SIZE_LIMITED_IN_PLACE):
        path.write_text(old)
        os.chown(path, *unprivileged_user)
    directory.chmod(0o555)  # no temporary file: every write goes in place
    actions = [action(path) for path, (_, action, _) in zip(paths, SIZE_LIMITED_IN_PLACE)]
    results = run_actions(scratch / "home", actions, user=unprivileged_user, size_limit=10)
    for path, (old, _, after), result in zip(paths, SIZE_LIMITED_IN_PLACE, results):
        if after is None:
            error = f"failed to write file '{path}': File too large (os error 27)"
            assert result == ["skipped", error], path.name
            assert path.read_bytes() == old.encode(), path.name
        else:
            assert result == ["succeeded", None], path.name
            assert path.read_text() == after, path.name


def test_an_append_stopped_part_way_says_how_much_landed(tmp_path):
    log = tmp_path / "log.txt"
    log.write_text("four")
    action = {"type": "tool_call", "tool": "write_file",
              "parameters": {"path": str(log), "content": "0123456789abcdefghij", "append": True}}
    assert run_actions(tmp_path, [action], size_limit=10) == [[
        "failed", f"failed to append file '{log}': File too large (os error 27); "
                  "6 of 20 bytes were appended"]]
    assert log.read_text() == "four012345"
