"""Shared fixtures: where the freshly built artefacts are, and the module built there."""
import json
import os
import pathlib
import sys

import pytest

from secret_service import keyring  # noqa: F401  (a private Secret Service for any test)

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = ROOT / os.environ.get("KEL_BUILD_DIR", "build")
MODULE_DIR = BUILD_DIR / "python"

# The extension module is imported from the build tree, never from an installed copy.
sys.path.insert(0, str(MODULE_DIR))
# The test peers' helpers (tests/support).
sys.path.insert(1, str(ROOT / "tests" / "support"))


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    if not BUILD_DIR.is_dir():
        pytest.fail(f"no build directory at {BUILD_DIR}: run scripts/build.sh first")
    return BUILD_DIR


@pytest.fixture
def llama_server(build_dir, tmp_path):
    """Starts llama-server peers (tests/support/llama_server.py): `llama_server(api_key,
    context=512)` gives a running `LlamaServer` with a window of `context` tokens, stopped after
    the test. Skips when the server is not built, or fails
    when KEL_REQUIRE_LLAMA_SERVER is set."""
    import llama_server as peer

    if peer.program(build_dir) is None:
        message = "llama-server is not built: run scripts/build-llama-server.sh"
        if peer.required():
            pytest.fail(message)
        pytest.skip(message)
    started = []

    def start(api_key="sk-llama-test", context=512):
        directory = tmp_path / f"llama-server-{len(started)}"
        directory.mkdir()
        started.append(peer.LlamaServer(build_dir, directory, api_key, context))
        return started[-1]

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="session")
def kel():
    if not (MODULE_DIR / "kel_runtime.abi3.so").is_file():
        pytest.fail(f"no kel_runtime.abi3.so in {MODULE_DIR}: run scripts/build.sh first")
    import kel_runtime

    return kel_runtime


@pytest.fixture
def runtime(kel):
    return kel.KelRuntime()


def proposal(*actions, pid="p"):
    """The JSON text of a proposal of the given actions (dicts)."""
    return json.dumps({"id": pid, "actions": list(actions)})


def write(aid, key, value, **extra):
    return {"id": aid, "type": "state_write", "parameters": {"key": key, "value": value}, **extra}


def tool(aid, name, params=None, **extra):
    return {"id": aid, "type": "tool_call", "tool": name, "parameters": params or {}, **extra}


def assertion(aid, key, expected, **extra):
    return {"id": aid, "type": "assertion", "parameters": {"key": key, "expected": expected}, **extra}
