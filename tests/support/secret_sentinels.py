"""The secret search, as a pytest plugin: `pytest -p secret_sentinels tests/python` (with
tests/support on PYTHONPATH; scripts/test.sh runs it so) runs the whole suite with sentinel
values where secrets live, then searches everything the suite left for them.

Sentinels are put in every API-key variable of the built-in catalogue, in the Hugging Face
token file of the session's HOME, and in the secret store (the session's private keyring). The
search covers each test's captured output and log records, failure reports, the texts of the
exceptions that `pytest.raises` caught, unraisable and thread exceptions, and every file under
the session's HOME and under pytest's temporary directory (the tests' HOMEs with their
statistics, model, task and memory files). Each sentinel is looked for as it stands,
percent-encoded and in base64 at every alignment. The fake peers' own request logs are not
searched: they hold what the peer received, and a key sent to its provider is no leak. Any hit
fails the session; the figures are printed at the end.

Once per session a peer that echoes every request in its error answers (as a gateway or a debug
proxy may) is asked with each API-key sentinel on each protocol, whole and streamed, and an
echoing Hub with the token sentinel, and the texts of the errors they cause are searched too.

Since keys are set, every proxy variable points at a closed loopback port (loopback itself
excepted), so a built-in remote model a test happens to reach fails at once instead of reaching
the network."""
import base64
import json
import os
import pathlib
import secrets
import subprocess
import sys
import tempfile
import threading
import urllib.parse

import pytest

API_KEY_VARIABLES = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "ELEVENLABS_API_KEY")
# Request logs of the peers in tests/support: what the peer was sent.
PEER_LOG_NAMES = ("requests.jsonl", "hub.log")
MAX_FILE_BYTES = 64 << 20


def _sentinel(where):
    # "/", "+" and "=" make the percent-encoded form differ from the plain one.
    return f"kelsentinel-{where}-{secrets.token_hex(8)}/+="


SENTINELS = {name: _sentinel(name.lower()) for name in API_KEY_VARIABLES}
SENTINELS["hf_token_file"] = _sentinel("hf")
SENTINELS["secret_store"] = _sentinel("store")


def _base64_cores(raw):
    """The base64 text that `raw` produces wherever it stands in a longer encoded text."""
    cores = []
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + raw).decode()
        start = 4 if shift else 0
        end = len(encoded) - 4  # the last group depends on what follows
        cores.append(encoded[start:end])
    return cores


def _forms(value):
    raw = value.encode()
    forms = {value, urllib.parse.quote(value, safe=""), urllib.parse.quote_plus(value)}
    for core in _base64_cores(raw):
        forms.add(core)
        forms.add(core.replace("+", "-").replace("/", "_"))
    return sorted(forms)


FORMS = {name: _forms(value) for name, value in SENTINELS.items()}


class Search:
    def __init__(self):
        self.hits = []
        self.texts = 0
        self.files = 0
        self.exceptions = 0
        self.lock = threading.Lock()

    def text(self, where, text):
        if not text:
            return
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace")
        with self.lock:
            self.texts += 1
            for name, forms in FORMS.items():
                for form in forms:
                    if form in text:
                        self.hits.append(f"{where}: the {name} sentinel ({form!r})")

    def tree(self, root, skip=()):
        for path in pathlib.Path(root).rglob("*"):
            if path.name in PEER_LOG_NAMES or any(path == s or s in path.parents for s in skip):
                continue
            try:
                if path.is_symlink() or not path.is_file() or path.stat().st_size > MAX_FILE_BYTES:
                    continue
                data = path.read_bytes()
            except OSError:
                continue
            self.files += 1
            self.text(str(path), data.decode("latin-1"))


SEARCH = Search()
_state = {}


def pytest_configure(config):
    home = pathlib.Path(tempfile.mkdtemp(prefix="kel-sentinel-home-"))
    token = home / ".cache" / "huggingface" / "token"
    token.parent.mkdir(parents=True)
    token.write_text(SENTINELS["hf_token_file"])
    _state.update(home=home, token=token)
    os.environ["HOME"] = str(home)
    for name in API_KEY_VARIABLES:
        os.environ[name] = SENTINELS[name]
    for proxy in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ[proxy] = "http://127.0.0.1:9"
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
    _record_caught_exceptions()


def _record_caught_exceptions():
    from _pytest.python_api import RaisesContext

    original_exit = RaisesContext.__exit__

    def exit_and_record(self, exc_type, exc_value, tb):
        if exc_value is not None:
            SEARCH.exceptions += 1
            SEARCH.text(f"exception {exc_type.__name__}", f"{exc_value!s}\n{exc_value!r}")
        return original_exit(self, exc_type, exc_value, tb)

    RaisesContext.__exit__ = exit_and_record

    unraisable = sys.unraisablehook

    def record_unraisable(info):
        SEARCH.text("unraisable exception", f"{info.exc_value!r} {info.err_msg}")
        unraisable(info)

    sys.unraisablehook = record_unraisable

    thread_hook = threading.excepthook

    def record_thread_exception(args):
        SEARCH.text("thread exception", repr(args.exc_value))
        thread_hook(args)

    threading.excepthook = record_thread_exception


@pytest.fixture(scope="session", autouse=True)
def _sentinel_in_the_secret_store(request):
    """Stores the secret-store sentinel in the session keyring, under the runtime's service and
    under another one."""
    request.getfixturevalue("keyring")
    kel = request.getfixturevalue("kel")
    runtime = kel.KelRuntime()
    for service in (None, "kel-sentinel-service"):
        runtime.secret_put("kel-sentinel-key", SENTINELS["secret_store"], service)
    _state["keyring_home"] = request.getfixturevalue("keyring").home
    yield


SUPPORT = pathlib.Path(__file__).resolve().parent
# The protocols asked, each with the key variable its model reads.
ECHOED_PROTOCOLS = (("open_ai_compat", "OPENAI_API_KEY"), ("azure_open_ai", "OPENAI_API_KEY"),
                    ("anthropic", "ANTHROPIC_API_KEY"), ("google", "GOOGLE_API_KEY"))


def _start(args):
    process = subprocess.Popen([sys.executable, *map(str, args)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[0])


def _echo_home(work, provider_port, hub_root):
    home = work / "home"
    (home / ".kel").mkdir(parents=True)
    models = [{"id": f"echo/{protocol}", "name": protocol, "provider": "echo", "family": "f",
               "capabilities": ["generate"], "context_length": 4096,
               "source": {"type": "remote_api", "endpoint": f"http://127.0.0.1:{provider_port}/",
                          "api_key_env": variable, "protocol": protocol}}
              for protocol, variable in ECHOED_PROTOCOLS]
    (home / ".kel" / "models.json").write_text(json.dumps(models))
    token = home / ".cache" / "huggingface" / "token"
    token.parent.mkdir(parents=True)
    token.write_text(SENTINELS["hf_token_file"])
    _state["echo_token"] = token
    (hub_root / "Qwen" / "Qwen3-0.6B-GGUF").mkdir(parents=True)
    return home


def _search_failure(where, call):
    try:
        call()
    except Exception as error:  # every failure text is searched, whatever its type
        SEARCH.exceptions += 1
        SEARCH.text(where, f"{error!s}\n{error!r}")


@pytest.fixture(scope="session", autouse=True)
def _an_echoing_peer(request, tmp_path_factory):
    kel = request.getfixturevalue("kel")
    work = tmp_path_factory.mktemp("echoing-peer")
    (work / "script.json").write_text(json.dumps([{"status": 401, "echo": True}]))
    (work / "hub.json").write_text(json.dumps({"echo": ["Qwen/Qwen3-0.6B-GGUF"]}))
    provider, provider_port = _start([SUPPORT / "fake_provider.py", "--script",
                                      work / "script.json", "--log", work / "requests.jsonl"])
    hub, hub_port = _start([SUPPORT / "fake_hub.py", "--root", work / "hub", "--config",
                            work / "hub.json", "--log", work / "hub.log"])
    saved = {name: os.environ.get(name) for name in ("HOME", "KEL_HF_ENDPOINT")}
    try:
        os.environ["HOME"] = str(_echo_home(work, provider_port, work / "hub"))
        os.environ["KEL_HF_ENDPOINT"] = f"http://127.0.0.1:{hub_port}"
        runtime = kel.KelRuntime()
        for protocol, _ in ECHOED_PROTOCOLS:
            model = f"echo/{protocol}"
            _search_failure(f"echoing peer, {protocol}", lambda: runtime.infer("hi", model))
            _search_failure(f"echoing peer, {protocol} stream",
                            lambda: runtime.infer_stream("hi", lambda event: None, model))
        _search_failure("echoing Hub", lambda: runtime.pull_model("Qwen3-0.6B"))
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        for process in (provider, hub):
            process.kill()
            process.wait()
    yield


def pytest_runtest_logreport(report):
    where = f"{report.nodeid} ({report.when})"
    SEARCH.text(f"{where} stdout", report.capstdout)
    SEARCH.text(f"{where} stderr", report.capstderr)
    SEARCH.text(f"{where} log", report.caplog)
    if report.failed:
        SEARCH.text(f"{where} report", report.longreprtext)


def pytest_sessionfinish(session):
    # The token file and the keyring's own storage are where the secrets belong.
    skip = [_state["token"]] + ([_state["echo_token"]] if "echo_token" in _state else [])
    if "keyring_home" in _state:
        skip.append(pathlib.Path(_state["keyring_home"]))
    SEARCH.tree(_state["home"], skip)
    factory = getattr(session.config, "_tmp_path_factory", None)
    if factory is not None:
        SEARCH.tree(factory.getbasetemp(), skip)
    if SEARCH.hits and session.exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    forms = sum(len(f) for f in FORMS.values())
    terminalreporter.write_line(
        f"secret search: {len(SENTINELS)} sentinels in {forms} forms; {SEARCH.texts} texts "
        f"({SEARCH.exceptions} caught exceptions) and {SEARCH.files} files searched; "
        f"{len(SEARCH.hits)} hits")
    for hit in SEARCH.hits[:50]:
        terminalreporter.write_line(f"  {hit}")
