"""The secret store against a real Secret Service: a private gnome-keyring on its own bus."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import uuid

import pytest

from conftest import MODULE_DIR
from secret_service import MODULE_SNIPPET_PRELUDE, PrivateKeyring
from test_lifecycle import skip_under_address_sanitizer


def unique_key():
    return "key-" + uuid.uuid4().hex


def error_object(call):
    with pytest.raises(RuntimeError) as error:
        call()
    return json.loads(str(error.value))


@pytest.fixture
def secrets(keyring, runtime):
    return runtime


def test_default_and_empty_service_are_distinct_addresses(secrets):
    key = unique_key()
    assert secrets.secret_put(key, "in default") == (
        '{"key":"%s","service":"kel-runtime","stored":true}' % key)
    assert secrets.secret_put(key, "in empty", "") == '{"key":"%s","service":"","stored":true}' % key
    assert secrets.secret_get(key) == '{"key":"%s","service":"kel-runtime","value":"in default"}' % key
    assert json.loads(secrets.secret_get(key, service="")) == {
        "key": key, "service": "", "value": "in empty"}


@pytest.mark.parametrize("value", [
    "", "  padded\t\n", "line one\r\nline two\n", "caf\u00e9 \u2192 \U0001F511", "nul\x00inside",
    '{"cookies":[{"name":"a","value":"b"}]}', "x" * 20000,
])
def test_values_come_back_exactly(secrets, value):
    key = unique_key()
    secrets.secret_put(key, value, "kel-test")
    assert json.loads(secrets.secret_get(key, "kel-test"))["value"] == value


def test_put_replaces_delete_is_idempotent_and_status_never_shows_the_value(secrets):
    key = unique_key()
    assert json.loads(secrets.secret_status(key)) == {"exists": False, "key": key,
                                                      "service": "kel-runtime"}
    secrets.secret_put(key, "first")
    secrets.secret_put(key, "second-value")
    assert json.loads(secrets.secret_get(key))["value"] == "second-value"
    status = secrets.secret_status(key)
    assert status == '{"exists":true,"key":"%s","service":"kel-runtime"}' % key
    for _ in range(2):
        assert secrets.secret_delete(key) == (
            '{"deleted":true,"key":"%s","service":"kel-runtime"}' % key)
    assert json.loads(secrets.secret_status(key))["exists"] is False
    assert secrets.secret_available() == '{"available":true}'


def test_a_missing_secret_raises_the_not_found_object_with_its_context(secrets):
    key = unique_key()
    with pytest.raises(RuntimeError) as error:
        secrets.secret_get(key, "svc")
    assert str(error.value) == ('{"code":"not_found","context":{"key":"%s","service":"svc"},'
                    '"message":"no entry for service=svc key=%s"}' % (key, key))


def test_secret_tool_reads_what_secret_put_stored_and_the_other_way_round(secrets, keyring):
    key = unique_key()
    value = "  tok\u00e9n with blanks\n"
    secrets.secret_put(key, value)
    looked_up = keyring.secret_tool("lookup", "service", "kel-runtime", "username", key)
    assert looked_up.returncode == 0 and looked_up.stdout == value.encode()
    stored = keyring.secret_tool("store", "--label=peer", "service", "kel-runtime", "username", key,
                                 stdin="from the peer \u2713".encode())
    assert stored.returncode == 0, stored.stderr
    assert json.loads(secrets.secret_get(key))["value"] == "from the peer \u2713"
    found = keyring.secret_tool("search", "--all", "service", "kel-runtime", "username", key)
    assert found.stdout.count(b"[/") == 1  # the put and the peer's store share one item


def test_undecodable_and_ambiguous_entries_are_backend_errors(secrets, keyring):
    key = unique_key()
    keyring.secret_tool("store", "--label=raw", "service", "kel-runtime", "username", key,
                        stdin=b"ok\xff\xfe")
    assert error_object(lambda: secrets.secret_get(key)) == {
        "code": "backend", "message": "secret store error: get_password: value encoding"}
    twin = unique_key()
    for extra in ("1", "2"):
        keyring.secret_tool("store", "--label=twin", "service", "kel-runtime", "username", twin,
                            "extra", extra, stdin=b"v")
    assert error_object(lambda: secrets.secret_status(twin)) == {
        "code": "backend", "message": "secret store error: status: 2 stored items match the address"}


def test_a_nul_in_the_key_or_service_is_refused_when_the_entry_opens(secrets):
    for call in (lambda: secrets.secret_put("a\x00b", "v"), lambda: secrets.secret_get("k", "s\x00")):
        assert error_object(call) == {
            "code": "backend",
            "message": "secret store error: entry: service and key must be UTF-8 text without NUL "
                       "characters"}


def test_a_text_above_4_mib_is_refused_before_it_reaches_the_store(secrets):
    limit = 4 << 20
    key = unique_key()
    for call, message in [
        (lambda: secrets.secret_put(key, "v" * (limit + 1)),
         f"secret store error: set_password: the value is {limit + 1} bytes, more than the "
         f"{limit} the store can carry"),
        (lambda: secrets.secret_put(key, "v" * (100 << 20)),
         f"secret store error: set_password: the value is {100 << 20} bytes, more than the "
         f"{limit} the store can carry"),
        (lambda: secrets.secret_get("k" * (limit + 1)),
         f"secret store error: entry: the key is {limit + 1} bytes, more than the {limit} the "
         "store can carry"),
        (lambda: secrets.secret_status(key, "s" * (limit + 1)),
         f"secret store error: entry: the service is {limit + 1} bytes, more than the {limit} "
         "the store can carry"),
    ]:
        assert error_object(call) == {"code": "backend", "message": message}
    # The connection is still open: the next calls of this process work.
    secrets.secret_put(key, "small")
    assert json.loads(secrets.secret_get(key))["value"] == "small"
    secrets.secret_put(key, "v" * limit)
    assert len(json.loads(secrets.secret_get(key))["value"]) == limit


PUT_EACH_LINE = """
for line in sys.stdin:
    try:
        print(runtime.secret_put("k", line.strip()), flush=True)
    except RuntimeError as error:
        print(str(error), flush=True)
"""


@contextlib.contextmanager
def program_on_a_bus_that_restarts(snippet):
    """A program running `snippet` against a private keyring; gives the keyring, `ask(line)`,
    which sends one line and reads one JSON line of answer, and `restart()`, after which the bus
    has gone away (closing the program's connection) and come back at its address. Once its
    input closes, the program must end with status 0 and nothing on its standard error."""
    ring = PrivateKeyring()
    socket = os.path.join(ring.home, "bus")
    ring.start_bus(socket=socket).start_keyring()
    child = subprocess.Popen([sys.executable, "-c", MODULE_SNIPPET_PRELUDE + snippet],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=ring.env(), text=True)

    def ask(line):
        child.stdin.write(line + "\n")
        child.stdin.flush()
        return json.loads(child.stdout.readline())

    def restart():
        ring.stop_keyring()
        ring.stop_bus()
        ring.start_bus(socket=socket).start_keyring()

    try:
        yield ring, ask, restart
        child.stdin.close()
        assert child.wait(timeout=30) == 0
        assert child.stderr.read() == ""
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        ring.stop()


def test_a_closed_connection_is_opened_afresh_by_the_next_call():
    with program_on_a_bus_that_restarts(PUT_EACH_LINE) as (ring, put, restart):
        assert put("before")["stored"]
        restart()
        assert put("after")["stored"]
        assert put("again")["stored"]
        assert ring.secret_tool("lookup", "service", "kel-runtime", "username", "k").stdout == \
            b"again"


# The program's own GLib source on the default main context: it repeats until it has run a
# thousand times (so a call that runs that context would return, late). "put" stores and tells
# how often the source ran; "idle" adds the source; "loop" runs the default context once, as the
# program's own loop would.
PUT_WITH_AN_IDLE_SOURCE = """
import json
from gi.repository import GLib
runs = 0

def idle():
    global runs
    runs += 1
    return runs < 1000

for line in sys.stdin:
    command, _, value = line.strip().partition(" ")
    if command == "idle":
        GLib.idle_add(idle)
    elif command == "loop":
        GLib.MainContext.default().iteration(False)
    elif command == "put":
        stored = json.loads(runtime.secret_put("k", value))["stored"]
        print(json.dumps({"stored": stored, "runs": runs}), flush=True)
        continue
    print(json.dumps({"runs": runs}), flush=True)
"""


def test_the_programs_own_glib_sources_never_run_inside_a_secret_call():
    pytest.importorskip("gi.repository.GLib", reason="GLib's Python binding (python3-gi)")
    with program_on_a_bus_that_restarts(PUT_WITH_AN_IDLE_SOURCE) as (ring, ask, restart):
        assert ask("idle") == {"runs": 0}
        assert ask("put before") == {"stored": True, "runs": 0}
        restart()  # the next call opens a new connection
        assert ask("put after") == {"stored": True, "runs": 0}
        assert ask("put again") == {"stored": True, "runs": 0}
        assert ask("loop") == {"runs": 1}  # the program's own loop runs its source
        assert ring.secret_tool("lookup", "service", "kel-runtime", "username", "k").stdout == \
            b"again"


def run_module(snippet, env):
    """Runs `snippet` with `runtime` bound, in a fresh interpreter; its stdout lines and stderr."""
    done = subprocess.run([sys.executable, "-c", MODULE_SNIPPET_PRELUDE + snippet],
                          capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().splitlines(), done.stderr.decode()


PROBE_AND_FAIL = """
print(runtime.secret_available())
for call in (lambda: runtime.secret_get("k"), lambda: runtime.secret_put("k", MARKER)):
    try:
        call()
    except RuntimeError as error:
        print(str(error))
"""


def no_bus_env():
    ring = PrivateKeyring()
    env = ring.env()
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return ring, env


def test_without_a_bus_or_a_keyring_every_call_is_unavailable_and_nothing_is_written():
    ring, env = no_bus_env()
    bare = PrivateKeyring().start_bus(activation=False)
    try:
        for env, cause in ((env, "Cannot autolaunch D-Bus"),
                           (bare.env(), "The name org.freedesktop.secrets was not provided")):
            lines, stderr = run_module(PROBE_AND_FAIL, dict(env, MARKER="never-written"))
            assert lines[0] == '{"available":false}'
            get, put = (json.loads(line) for line in lines[1:])
            assert get["code"] == put["code"] == "unavailable"
            assert get["message"].startswith("secret store unavailable: get_password: " + cause)
            assert put["message"].startswith("secret store unavailable: set_password: ")
            assert "never-written" not in stderr + "".join(lines)
    finally:
        bare.stop()
        ring.stop()
    assert subprocess.run(["grep", "-r", "never-written", ring.home], capture_output=True).returncode


LOCKED_CALLS = """
for call in (lambda: runtime.secret_get("k"), lambda: runtime.secret_status("k"),
             lambda: runtime.secret_delete("k"), lambda: runtime.secret_put("k", MARKER)):
    try:
        print(call())
    except RuntimeError as error:
        print(str(error))
print(runtime.secret_available())
"""


def test_a_keyring_unlocked_with_the_wrong_password_refuses_every_access_to_its_items():
    ring = PrivateKeyring().start_bus().start_keyring("right")
    try:
        assert ring.secret_tool("store", "--label=x", "service", "kel-runtime", "username", "k",
                                stdin=b"kept").returncode == 0
        ring.stop_keyring()
        ring.start_keyring("wrong")
        lines, stderr = run_module(LOCKED_CALLS, dict(ring.env(), MARKER="locked-marker"))
        answers = [json.loads(line) for line in lines]
        for answer, step in zip(answers, ("get_password", "status", "delete_credential",
                                          "set_password")):
            assert answer["code"] == "unavailable", answer
            assert answer["message"].startswith(f"secret store unavailable: {step}: ")
        assert answers[4] == {"available": True}  # reachable, only locked
        assert "locked-marker" not in stderr + "".join(lines)
        ring.stop_keyring()
        ring.start_keyring("right")
        assert ring.secret_tool("lookup", "service", "kel-runtime", "username", "k").stdout == b"kept"
    finally:
        ring.stop()


LEAK_DRIVE = """
import traceback
texts = []
def drive(call):
    try:
        call()
    except BaseException as error:
        texts.append(repr(error))
        texts.append("".join(traceback.format_exception(error)))
runtime.secret_put("leak", MARKER)
drive(lambda: runtime.secret_put(1, MARKER))
drive(lambda: runtime.secret_put("leak", MARKER, 7))
drive(lambda: runtime.secret_put("leak", MARKER.encode()))
drive(lambda: runtime.secret_put("leak\\x00", MARKER))
drive(lambda: runtime.secret_get("leak", "other"))
drive(lambda: runtime.secret_get("bad-encoding"))
drive(lambda: runtime.secret_status("bad-encoding"))
drive(lambda: runtime.secret_delete("leak", 3.5))
print(len(texts))
print(MARKER in "".join(texts))
"""


def test_a_stored_value_reaches_no_exception_traceback_or_stderr(keyring):
    marker = "MARKER-" + uuid.uuid4().hex
    keyring.secret_tool("store", "--label=raw", "service", "kel-runtime", "username",
                        "bad-encoding", stdin=marker.encode() + b"\xff")
    lines, stderr = run_module(LEAK_DRIVE, dict(keyring.env(), MARKER=marker))
    assert lines == ["16", "False"]
    assert marker not in stderr


# A forked child's secret calls: the same calls, answered alike by the parent, by a child on the
# runtime it inherited and on one it made; each list comes with its slowest call in seconds.
# Then the child stores a secret of its own and stays alive until the parent, having read while
# it lived, lets it go; the parent reads the child's secret and its own once the child has ended.
# The keys begin with MARKER.
STORED_BY_THE_PARENT = "caf\u00e9 \x00 \U0001F511\n"
FORKED_CALLS = f"VALUE = {STORED_BY_THE_PARENT!r}\n" + """
import json, time

def calls(rt):
    return [
        lambda: rt.secret_put(MARKER, VALUE),
        lambda: rt.secret_get(MARKER),
        lambda: rt.secret_status(MARKER),
        lambda: rt.secret_status(MARKER + "-missing"),
        lambda: rt.secret_get(MARKER + "-missing", "svc"),
        lambda: rt.secret_get(MARKER + "-undecodable"),
        lambda: rt.secret_put(MARKER + "-a\\x00b", "v"),
        lambda: rt.secret_put(MARKER + "-big", "v" * ((4 << 20) + 1)),
        lambda: rt.secret_put(MARKER + "-big", "v" * (4 << 20)),
        lambda: len(json.loads(rt.secret_get(MARKER + "-big"))["value"]),
        lambda: rt.secret_delete(MARKER + "-scratch"),
        lambda: rt.secret_available(),
    ]

def answers(rt):
    said, slowest = [], 0.0
    for call in calls(rt):
        start = time.monotonic()
        try:
            said.append(call())
        except RuntimeError as error:
            said.append("raised " + str(error))
        slowest = max(slowest, time.monotonic() - start)
    return {"answers": said, "slowest": slowest}

value = lambda key: json.loads(runtime.secret_get(key))["value"]
print(json.dumps(answers(runtime)), flush=True)
stored_r, stored_w = os.pipe()
live_r, live_w = os.pipe()
pid = os.fork()
if pid == 0:
    print(json.dumps(answers(runtime)), flush=True)
    print(json.dumps(answers(kel_runtime.KelRuntime())), flush=True)
    runtime.secret_put(MARKER + "-child", "from the child")
    os.write(stored_w, b"s")
    os.close(live_w)
    os.read(live_r, 1)  # until the parent closes its end
    os._exit(0)
os.close(live_r)
os.read(stored_r, 1)
during = value(MARKER)
os.close(live_w)
os.waitpid(pid, 0)
print(json.dumps({"during": during, "child's": value(MARKER + "-child"), "after": value(MARKER)}))
"""


@skip_under_address_sanitizer
def test_a_forked_child_answers_as_its_parent_on_the_runtime_it_inherited_and_on_a_new_one(keyring):
    marker = unique_key()
    keyring.secret_tool("store", "--label=raw", "service", "kel-runtime", "username",
                        marker + "-undecodable", stdin=b"ok\xff\xfe")
    lines, stderr = run_module(FORKED_CALLS, dict(keyring.env(), MARKER=marker))
    parent, inherited, new, after = (json.loads(line) for line in lines)
    assert inherited["answers"] == parent["answers"] and new["answers"] == parent["answers"]
    said = parent["answers"]
    assert json.loads(said[1])["value"] == STORED_BY_THE_PARENT
    assert said[5] == ('raised {"code":"backend","message":"secret store error: get_password: '
                       'value encoding"}')
    assert said[6].startswith('raised {"code":"backend","message":"secret store error: entry: ')
    assert said[9] == 4 << 20 and said[11] == '{"available":true}'
    assert inherited["slowest"] < 5 and new["slowest"] < 5  # the old road waited 25 s
    assert after == {"during": STORED_BY_THE_PARENT, "child's": "from the child",
                     "after": STORED_BY_THE_PARENT}
    assert stderr == ""


# A pool of four forked workers, each reading on the runtime it inherited and on one of its own
# and storing a secret; the parent reads while the workers live and after they have ended.
FORK_POOL = """
import json, multiprocessing

def value(rt, key):
    return json.loads(rt.secret_get(key))["value"]

def work(i):
    own = kel_runtime.KelRuntime()
    own.secret_put(f"{MARKER}-{i}", f"from worker {i}")
    return value(runtime, MARKER), value(own, MARKER)

if __name__ == "__main__":
    runtime.secret_put(MARKER, "pooled")
    value(runtime, MARKER)
    with multiprocessing.get_context("fork").Pool(4) as pool:
        read = pool.map_async(work, range(8)).get(timeout=60)
        during = value(runtime, MARKER)
    stored = [value(runtime, f"{MARKER}-{i}") for i in range(8)]
    print(json.dumps({"read": read, "during": during, "stored": stored,
                      "after": value(runtime, MARKER)}))
"""


@skip_under_address_sanitizer
def test_a_fork_pool_of_four_workers_reads_and_stores_secrets(keyring):
    marker = unique_key()
    lines, stderr = run_module(FORK_POOL, dict(keyring.env(), MARKER=marker))
    assert json.loads(lines[0]) == {"read": [["pooled", "pooled"]] * 8, "during": "pooled",
                                    "stored": [f"from worker {i}" for i in range(8)],
                                    "after": "pooled"}
    assert stderr == ""


FORKED_WITHOUT_THE_HELPER = """
import json, time
print(runtime.secret_put(MARKER, "kept"), flush=True)
pid = os.fork()
if pid == 0:
    start = time.monotonic()
    try:
        runtime.secret_get(MARKER)
    except RuntimeError as error:
        print(json.dumps({"error": json.loads(str(error)), "took": time.monotonic() - start}),
              flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print(json.loads(runtime.secret_get(MARKER))["value"])
"""


@skip_under_address_sanitizer
def test_a_module_without_its_helper_fails_a_forked_childs_calls_at_once_saying_why(keyring,
                                                                                     tmp_path):
    alone = tmp_path / "module"
    alone.mkdir()
    built = MODULE_DIR / "kel_runtime.abi3.so"
    try:
        os.link(built, alone / built.name)
    except OSError:
        shutil.copy(built, alone / built.name)
    prelude = MODULE_SNIPPET_PRELUDE.replace(repr(str(MODULE_DIR)), repr(str(alone)))
    assert prelude != MODULE_SNIPPET_PRELUDE
    done = subprocess.run([sys.executable, "-c", prelude + FORKED_WITHOUT_THE_HELPER],
                          capture_output=True, text=True, timeout=60,
                          env=dict(keyring.env(), MARKER=unique_key()))
    assert done.returncode == 0 and done.stderr == "", done.stderr
    stored, child, parent = done.stdout.splitlines()
    failed = json.loads(child)
    assert failed["error"] == {
        "code": "unavailable",
        "message": "secret store unavailable: get_password: the secret helper of a forked process "
                   f"cannot be started: spawn {alone}/kel-secret-helper: No such file or directory "
                   "(os error 2)"}
    assert failed["took"] < 5
    assert json.loads(stored)["stored"] and parent == "kept"
