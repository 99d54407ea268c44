"""A private Secret Service for tests: its own session bus and gnome-keyring.

`PrivateKeyring` starts `dbus-daemon` and `gnome-keyring-daemon --unlock` in
a fresh HOME and XDG_RUNTIME_DIR, without a display (so no prompt can ever
block), waits until org.freedesktop.secrets is owned, and stops both daemons
by pid. The `keyring` fixture gives one to a whole test session and points
this process's DBUS_SESSION_BUS_ADDRESS at it before the first secret call
(GLib keeps the first session bus it connects to for the process). Tests
that need another bus (none, no keyring, a locked keyring) run their calls
in a subprocess with `env()` of their own keyring.
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

TEST_PASSWORD = "kel test password"

# A session bus with no service activation: nothing answers for names that
# no running program owns.
BARE_BUS_CONFIG = """<busconfig>
  <type>session</type>
  <listen>unix:dir={run}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateKeyring:
    def __init__(self, home=None):
        self.home = home or tempfile.mkdtemp(prefix="kel-keyring-")
        self._owns_home = home is None
        self.run_dir = os.path.join(self.home, "run")
        os.makedirs(self.run_dir, mode=0o700, exist_ok=True)
        self.address = None
        self._bus = None
        self._keyring = None

    def env(self, **extra):
        """The environment of a program that uses this keyring."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.run_dir)
        if self.address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        env.update(extra)
        return env

    def start_bus(self, activation=True, socket=None):
        """A session bus; with activation, names start from their .service files. With `socket`
        it listens on that path, so that a bus started again there has the same address."""
        if activation:
            command = ["dbus-daemon", "--session"]
            if socket:
                command.append(f"--address=unix:path={socket}")
        else:
            config = os.path.join(self.home, "bare-bus.conf")
            with open(config, "w") as out:
                out.write(BARE_BUS_CONFIG.format(run=self.run_dir))
            command = ["dbus-daemon", f"--config-file={config}"]
        self._bus = subprocess.Popen(
            command + ["--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env())
        self.address = self._bus.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon printed no address")
        return self

    def start_keyring(self, password=TEST_PASSWORD):
        """gnome-keyring unlocked (or, on first use, created) with `password`."""
        self._keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env())
        self._keyring.stdin.write(password.encode())  # no newline: it would join the password
        self._keyring.stdin.close()
        self._wait_for_name("org.freedesktop.secrets")
        return self

    def stop_keyring(self):
        _stop(self._keyring)
        self._keyring = None

    def stop_bus(self):
        _stop(self._bus)
        self._bus = None
        self.address = None

    def stop(self):
        self.stop_keyring()
        self.stop_bus()
        if self._owns_home:
            shutil.rmtree(self.home, ignore_errors=True)

    def secret_tool(self, *args, stdin=b""):
        return subprocess.run(["secret-tool", *args], input=stdin, capture_output=True,
                              env=self.env(), timeout=30)

    def _wait_for_name(self, name, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._keyring.poll() is not None:
                raise RuntimeError("gnome-keyring-daemon exited early")
            reply = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                capture_output=True, env=self.env(), timeout=10)
            if b"boolean true" in reply.stdout:
                return
            time.sleep(0.02)
        raise RuntimeError(f"{name} did not appear on the private bus")


def _stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture(scope="session")
def keyring():
    """An unlocked private keyring that this process's secret calls reach."""
    ring = PrivateKeyring().start_bus().start_keyring()
    saved = {k: os.environ.get(k) for k in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = ring.address
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
    try:
        yield ring
    finally:
        ring.stop()
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


# The start of a program run by tests in a subprocess: the freshly built
# module on the path, a runtime, and MARKER from the environment.
MODULE_SNIPPET_PRELUDE = f"""
import os, sys
sys.path.insert(0, {str(__import__("pathlib").Path(__file__).resolve().parents[2] / os.environ.get("KEL_BUILD_DIR", "build") / "python")!r})
import kel_runtime
runtime = kel_runtime.KelRuntime()
MARKER = os.environ.get("MARKER", "")
"""
