"""llama.cpp's llama-server as a real peer of the tests (scripts/build-llama-server.sh builds it).

`LlamaServer(build_dir, directory, api_key, context=512)` writes the tiny model that the C++
tests serve too (build/tests/support/llama_server_model, declaring a window of `context` tokens)
into `directory` and serves it on a free loopback port with that API key, that window, two
threads, no prompt cache, the ChatML template and a grammar of printable ASCII; the constructor returns once GET /health answers 200, and raises with the end of the
server's log otherwise. Greedy replies are runs of "a" as long as the token limit. `stop()` (or
leaving a `with` block) kills the server.

`program(build_dir)` is the built server or None; `required()` is true when
KEL_REQUIRE_LLAMA_SERVER is set, so that a test fails instead of skipping (scripts/test.sh sets
it). Standard library only.
"""

import os
import pathlib
import socket
import subprocess
import time
import urllib.error
import urllib.request

READY_LIMIT = 120  # seconds; a busy machine slows the start-up, the tiny model loads at once
GRAMMAR = "root ::= [ -~]*"


def program(build_dir):
    path = pathlib.Path(build_dir) / "llama-server-build" / "bin" / "llama-server"
    return path if path.is_file() else None


def required():
    return os.environ.get("KEL_REQUIRE_LLAMA_SERVER", "") not in ("", "0")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _health(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as reply:
            return reply.status
    except (urllib.error.URLError, OSError):
        return 0


class LlamaServer:
    def __init__(self, build_dir, directory, api_key, context=512):
        server = program(build_dir)
        if server is None:
            raise RuntimeError("llama-server is not built: run scripts/build-llama-server.sh")
        directory = pathlib.Path(directory)
        self.model = directory / "tiny-llama-server.gguf"
        writer = pathlib.Path(build_dir) / "tests" / "support" / "llama_server_model"
        subprocess.run([str(writer), str(self.model), str(context)], check=True)
        self.api_key = api_key
        log = directory / "llama-server.log"
        for _ in range(3):
            self.port = _free_port()
            log.unlink(missing_ok=True)
            self._process = subprocess.Popen(
                [str(server), "-m", str(self.model), "--host", "127.0.0.1", "--port", str(self.port),
                 "--api-key", api_key, "-t", "2", "-c", str(context), "-np", "1", "--no-cache-prompt",
                 "--no-jinja", "--chat-template", "chatml", "--grammar", GRAMMAR, "--no-warmup",
                 "--log-file", str(log)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + READY_LIMIT
            while time.monotonic() < deadline and self._process.poll() is None:
                if _health(self.port) == 200:
                    return
                time.sleep(0.05)
            self.stop()
            tail = log.read_text(errors="replace")[-3000:] if log.exists() else ""
            if "bind" not in tail:  # another process took the port first: try another
                break
        raise RuntimeError("llama-server did not become ready; its log ends with:\n" + tail)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def stop(self):
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
