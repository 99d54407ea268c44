"""Speech from Python: the managed speech runtime installed for real by pip from three small
wheels built offline (tests/support/speech_packages.py), once per session, and its preparation
by a recording "uv" that delegates to venv and pip."""
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))
import speech_packages  # noqa: E402

PYTHON = "/usr/bin/python3.11"
REQUIREMENTS = ["mlx-audio==0.4.2", "misaki[en]==0.9.4", "en-core-web-sm==3.8.0"]


@pytest.fixture(scope="session")
def speech_wheels(tmp_path_factory):
    return speech_packages.build_wheels(tmp_path_factory.mktemp("speech-packages"))


def speech_environment(mp, wheels, root, home):
    """The settings of an offline installation into `root` with pip, nothing else inherited."""
    mp.setenv("HOME", str(home))
    mp.setenv("PATH", "/usr/bin:/bin")
    mp.setenv("KEL_SPEECH_RUNTIME_DIR", str(root))
    mp.setenv("KEL_SPEECH_PYTHON", PYTHON)
    mp.setenv("KEL_SPEECH_RUNTIME_SPACY_MODEL_SPEC", "en-core-web-sm==3.8.0")
    mp.setenv("PIP_NO_INDEX", "1")
    mp.setenv("PIP_FIND_LINKS", str(wheels))
    for name in ("KEL_SPEECH_INSTALLER", "KEL_SPEECH_RUNTIME_REQUIREMENTS",
                 "KEL_SPEECH_RUNTIME_MLX_AUDIO_SPEC", "ELEVENLABS_API_KEY",
                 "KEL_SPEECH_KOKORO_FALLBACK", "KEL_SPEECH_KOKORO_DEVICE", "KEL_SPEECH_MLX_DEVICE"):
        mp.delenv(name, raising=False)


@pytest.fixture(scope="session")
def installed_runtime(kel, speech_wheels, tmp_path_factory):
    """The session's one runtime, installed through prepare_speech_runtime by the pip road."""
    root = tmp_path_factory.mktemp("speech") / "runtime"
    with pytest.MonkeyPatch.context() as mp:
        speech_environment(mp, speech_wheels, root, tmp_path_factory.mktemp("speech-home"))
        returned = kel.KelRuntime().prepare_speech_runtime()
    return root, returned


@pytest.fixture
def speech_env(monkeypatch, speech_wheels, installed_runtime, tmp_path):
    """Each test: the installed runtime, a fresh HOME, the offline settings."""
    root, _ = installed_runtime
    speech_environment(monkeypatch, speech_wheels, root, tmp_path / "home")
    return root


def test_prepare_installs_by_pip_and_returns_the_root(installed_runtime, speech_env):
    root, returned = installed_runtime
    assert returned == str(root)
    for name in ("python", "mlx_audio.stt.generate", "mlx_audio.tts.generate"):
        assert (root / "bin" / name).exists()
    subprocess.run([str(root / "bin" / "python"), "-c", "import mlx_audio, misaki, en_core_web_sm"],
                   check=True)


def test_a_ready_runtime_starts_no_child(kel, speech_env, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # neither an interpreter nor an installer
    monkeypatch.setenv("KEL_SPEECH_PYTHON", "/nonexistent/python3.11")
    runtime = kel.KelRuntime()
    assert runtime.prepare_speech_runtime() == str(speech_env)
    assert runtime.prepare_speech_runtime() == str(speech_env)


def test_a_wrong_hash_fails_with_pips_text_and_stays_not_ready(kel, speech_env, monkeypatch,
                                                              tmp_path):
    root = tmp_path / "hashed"
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("mlx-audio==0.4.2 --hash=sha256:" + "0" * 64 + "\n")
    monkeypatch.setenv("KEL_SPEECH_RUNTIME_DIR", str(root))
    monkeypatch.setenv("KEL_SPEECH_RUNTIME_REQUIREMENTS", str(requirements))
    runtime = kel.KelRuntime()
    with pytest.raises(RuntimeError) as failure:
        runtime.prepare_speech_runtime()
    message = str(failure.value)
    assert message.startswith(f"inference failed: {root}/bin/python exited with exit code: 1: ")
    assert "DO NOT MATCH THE HASHES" in message
    assert not (root / "bin" / "mlx_audio.tts.generate").exists()


UV_SHIM = f'''#!{sys.executable}
"""A recording uv: logs its argument list, then does the work with venv and pip; like uv, its
venv replaces an environment already there."""
import json, os, subprocess, sys
args = sys.argv[1:]
with open(os.environ["KEL_TEST_UV_LOG"], "a") as log:
    log.write(json.dumps(args) + "\\n")
if args[:2] == ["venv", "--python"]:
    sys.exit(subprocess.call([args[2], "-m", "venv", "--clear", "--without-pip", args[3]]))
if args[:3] == ["pip", "install", "--python"]:
    sys.exit(subprocess.call([sys.executable, "-m", "pip", "--python", args[3], "install",
                              "--disable-pip-version-check", "--no-input", "-q", *args[4:]]))
sys.exit("unexpected uv command")
'''


def test_uv_sees_exactly_two_command_lines_once_for_concurrent_first_calls(
        kel, speech_env, monkeypatch, tmp_path):
    shim_dir = tmp_path / "shims"
    shim_dir.mkdir()
    (shim_dir / "uv").write_text(UV_SHIM)
    (shim_dir / "uv").chmod(0o755)
    log = tmp_path / "uv.jsonl"
    root = tmp_path / "uv-runtime"
    monkeypatch.setenv("KEL_TEST_UV_LOG", str(log))
    monkeypatch.setenv("PATH", f"{shim_dir}:/usr/bin:/bin")
    monkeypatch.setenv("KEL_SPEECH_RUNTIME_DIR", str(root))
    runtime = kel.KelRuntime()
    results = []
    threads = [threading.Thread(target=lambda: results.append(runtime.prepare_speech_runtime()))
               for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [str(root)] * 4
    expected = [["venv", "--python", PYTHON, str(root)],
                ["pip", "install", "--python", str(root / "bin" / "python"), *REQUIREMENTS]]
    assert [json.loads(line) for line in log.read_text().splitlines()] == expected

    # A deleted bin folder is installed again, with the same two command lines.
    subprocess.run(["rm", "-rf", str(root / "bin")], check=True)
    assert runtime.prepare_speech_runtime() == str(root)
    assert [json.loads(line) for line in log.read_text().splitlines()] == expected * 2
