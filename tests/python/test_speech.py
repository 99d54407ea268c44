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


# Local roads through the installed runtime (its scripts log to KEL_FAKE_SPEECH_LOG).

@pytest.fixture
def speech_log(speech_env, monkeypatch, tmp_path):
    log = tmp_path / "speech.jsonl"
    monkeypatch.setenv("KEL_FAKE_SPEECH_LOG", str(log))
    return lambda: [json.loads(line) for line in log.read_text().splitlines()]


def wav_text(path):
    import wave
    with wave.open(str(path), "rb") as w:
        return w.readframes(w.getnframes()).decode()


def test_synthesize_locally_without_a_key_and_transcribe_it_back(kel, speech_log, tmp_path):
    runtime = kel.KelRuntime()
    out = tmp_path / "deep" / "hello.wav"
    result = json.loads(runtime.synthesize("hello there", output_path=str(out), speed=1,
                                           reference_text="ref words"))
    assert result == {"audio_path": str(out), "media_type": "audio/wav",
                      "model_used": "Qwen3-TTS-12Hz-1.7B-Base-5bit"}
    assert wav_text(out) == "hello there"
    argv = speech_log()[-1]["argv"]
    assert argv[:4] == ["--model", "mlx-community/Qwen3-TTS-12Hz-1.7B-Base-5bit", "--text",
                        "hello there"]
    assert argv[6:] == ["--speed", "1", "--ref_text", "ref words"]
    assert speech_log()[-1]["MLX_DEVICE"] is None

    heard = json.loads(runtime.transcribe(str(out), language="English", prompt="names",
                                          timestamps=True))
    assert heard == {"text": "hello there", "model_used": "Parakeet-TDT-0.6B-v3-MLX",
                     "language": "English"}
    argv = speech_log()[-1]["argv"]
    assert len(argv) == 13 and argv[8:] == ["--language", "en", "--context", "names", "--verbose"]


def test_kokoro_gets_its_language_code_device_and_no_qwen_controls(kel, speech_log, monkeypatch):
    monkeypatch.setenv("KEL_SPEECH_KOKORO_DEVICE", "")
    result = json.loads(kel.KelRuntime().synthesize(
        "hi", model="mlx/kokoro-82m:6bit", voice="af_heart", format="MP3",
        voice_instruction="calm"))
    assert result["model_used"] == "Kokoro-82M-6bit"
    assert result["media_type"] == "audio/mpeg" and result["voice_used"] == "af_heart"
    assert pathlib.Path(result["audio_path"]).name == "speech.mp3"
    entry = speech_log()[-1]
    assert entry["argv"][6:] == ["--voice", "af_heart", "--lang_code", "a"]
    assert (entry["MLX_DEVICE"], entry["PYTORCH_ENABLE_MPS_FALLBACK"]) == ("", "1")


@pytest.mark.parametrize("shape, expected", [
    ("transcripts", "spoken\nsecond"),
    ("stdout", "spoken"),
])
def test_transcript_shapes(kel, speech_log, monkeypatch, tmp_path, shape, expected):
    runtime = kel.KelRuntime()
    audio = json.loads(runtime.synthesize("spoken", output_path=str(tmp_path / "a.wav")))
    monkeypatch.setenv("KEL_FAKE_STT_SHAPE", shape)
    assert json.loads(runtime.transcribe(audio["audio_path"]))["text"] == expected


def test_local_failures_and_an_unknown_model(kel, speech_log, monkeypatch, tmp_path):
    runtime = kel.KelRuntime()
    audio = json.loads(runtime.synthesize("x", output_path=str(tmp_path / "a.wav")))["audio_path"]
    monkeypatch.setenv("KEL_FAKE_STT_SHAPE", "none")
    with pytest.raises(RuntimeError) as none:
        runtime.transcribe(audio)
    assert str(none.value) == "inference failed: mlx-audio transcription returned no text: " \
                              "no speech found\n"
    monkeypatch.setenv("KEL_FAKE_SPEECH_MODE", "fail")
    monkeypatch.setenv("KEL_SPEECH_KOKORO_FALLBACK", "off")
    with pytest.raises(RuntimeError) as failed:
        runtime.synthesize("x")  # every local candidate fails; the last one's error stands
    script = speech_env_root(runtime) / "bin" / "mlx_audio.tts.generate"
    assert str(failed.value) == f"inference failed: {script} exited with exit code: 3: " \
                                "fake synthesis failed\n"
    with pytest.raises(RuntimeError, match="^model not found: nope$"):
        runtime.transcribe(audio, model="nope")


def speech_env_root(runtime):
    return pathlib.Path(runtime.prepare_speech_runtime())


def test_sixteen_concurrent_synthesize_calls_get_their_own_directories(kel, speech_env):
    runtime = kel.KelRuntime()
    results = {}

    def say(i):
        results[i] = json.loads(runtime.synthesize(f"voice {i}"))["audio_path"]

    threads = [threading.Thread(target=say, args=(i,)) for i in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({pathlib.Path(p).parent for p in results.values()}) == 16
    assert all(wav_text(results[i]) == f"voice {i}" for i in range(16))


# ElevenLabs against the loopback fake, its two built-in models pointed there by models.json.

FAKE_ELEVENLABS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "support" / \
    "fake_elevenlabs.py"
KEY = "xi-RECOGNISABLE-key-4b2c"


@pytest.fixture
def elevenlabs(speech_env, monkeypatch, tmp_path):
    started = []

    def start(*args, endpoint_suffix="//"):
        log = tmp_path / f"elevenlabs-{len(started)}.jsonl"
        process = subprocess.Popen([sys.executable, str(FAKE_ELEVENLABS), "--log", str(log), *args],
                                   stdout=subprocess.PIPE, text=True)
        started.append(process)
        endpoint = f"http://127.0.0.1:{process.stdout.readline().strip()}{endpoint_suffix}"
        source = {"type": "proprietary", "provider": "elevenlabs", "endpoint": endpoint,
                  "auth": {"type": "api_key_env", "env_var": "ELEVENLABS_API_KEY"},
                  "protocol": {}}
        models = [
            {"id": "elevenlabs/eleven-flash-v2.5:latest", "name": "eleven_flash_v2_5",
             "provider": "elevenlabs", "family": "eleven", "capabilities": ["text_to_speech"],
             "context_length": 0, "source": source},
            {"id": "elevenlabs/scribe-v1:latest", "name": "scribe_v1", "provider": "elevenlabs",
             "family": "scribe", "capabilities": ["speech_to_text"], "context_length": 0,
             "source": source},
        ]
        kel_dir = pathlib.Path(os.environ["HOME"]) / ".kel"
        kel_dir.mkdir(parents=True, exist_ok=True)
        (kel_dir / "models.json").write_text(json.dumps(models))
        monkeypatch.setenv("ELEVENLABS_API_KEY", KEY)
        return lambda: [json.loads(line) for line in log.read_text().splitlines()]

    yield start
    for process in started:
        process.kill()
        process.wait()


def test_elevenlabs_tts_request_and_file(kel, elevenlabs, tmp_path):
    requests = elevenlabs("--body", "AUDIO-BYTES")
    out = tmp_path / "x" / "speech.mp3"
    result = json.loads(kel.KelRuntime().synthesize("Bonjour", language="fr", format="mp3",
                                                    output_path=str(out), voice="a b"))
    assert result == {"audio_path": str(out), "media_type": "audio/mpeg",
                      "model_used": "eleven_flash_v2_5", "voice_used": "a b"}
    assert out.read_bytes() == b"AUDIO-BYTES"
    [sent] = requests()
    assert (sent["path"], sent["query"]) == ("/v1/text-to-speech/a%20b", "output_format=mp3_44100_128")
    assert [h for h in sent["headers"] if h[0] in ("xi-api-key", "Content-Type")] == [
        ["xi-api-key", KEY], ["Content-Type", "application/json"]]
    assert sent["body"] == '{"language_code":"fr","model_id":"eleven_flash_v2_5","text":"Bonjour"}'


def test_elevenlabs_stt_parts(kel, elevenlabs, tmp_path):
    requests = elevenlabs("--body", '{"text":"bonjour","language_code":"fr"}',
                          "--content-type", "application/json", endpoint_suffix="")
    runtime = kel.KelRuntime()
    audio = tmp_path / "clip.wav"
    audio.write_bytes(b"RIFF....")
    assert json.loads(runtime.transcribe(str(audio), prompt="unused")) == {
        "text": "bonjour", "model_used": "scribe_v1", "language": "fr"}
    [sent] = requests()
    assert sent["path"] == "/v1/speech-to-text"
    assert sent["parts"] == [["model_id", None, "scribe_v1"], ["file", "clip.wav", "<8 bytes>"]]


@pytest.mark.parametrize("args, message", [
    (["--status", "401", "--body", '{"detail":"bad key"}'],
     'inference failed: ElevenLabs STT returned 401 Unauthorized: {"detail":"bad key"}'),
    (["--status", "429", "--body", "slow down"],
     "inference failed: ElevenLabs STT returned 429 Too Many Requests: slow down"),
    (["--body", ""], "inference failed: parse ElevenLabs STT response: "
                     "EOF while parsing a value at line 1 column 0"),
    (["--body", "not json"], "inference failed: parse ElevenLabs STT response: "
                             "expected ident at line 1 column 2"),
    (["--body", '{"text":null}'], "inference failed: ElevenLabs STT response missing text"),
])
def test_elevenlabs_stt_failure_texts(kel, elevenlabs, tmp_path, args, message):
    elevenlabs(*args)
    audio = tmp_path / "a.wav"
    audio.write_bytes(b"W")
    with pytest.raises(RuntimeError) as failure:
        kel.KelRuntime().transcribe(str(audio), model="scribe_v1")
    assert str(failure.value) == message
    assert KEY not in str(failure.value)
