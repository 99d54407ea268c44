"""Three small stand-ins of the speech runtime's packages, built offline as wheels.

"mlx-audio" 0.4.2 carries the two console scripts `mlx_audio.tts.generate` and
`mlx_audio.stt.generate` with the argument contract the runtime relies on; "misaki" 0.9.4 (with
an empty "en" extra) and "en-core-web-sm" 3.8.0 only have to install. The scripts log one JSON
line per run (argv and the two device variables) to $KEL_FAKE_SPEECH_LOG when it is set, and act
by these variables:

- KEL_FAKE_SPEECH_MODE: "fail" exits 3 with a message, "silent" writes nothing, else the
  text-to-speech script writes a real WAV whose 8-bit frames are the UTF-8 bytes of the text;
- KEL_FAKE_STT_SHAPE: where the speech-to-text script puts the transcript of such a WAV (its
  frames decoded): "json" (default) in <output-path>.json as {"text": ...}, "transcripts" in
  <output-path> as {"transcripts": [...]}, "stdout" on its standard output, "none" nowhere.
"""
import pathlib
import subprocess
import textwrap

TTS = '''
import argparse, json, os, sys, wave

def main():
    log = os.environ.get("KEL_FAKE_SPEECH_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"argv": sys.argv[1:], "MLX_DEVICE": os.environ.get("MLX_DEVICE"),
                                "PYTORCH_ENABLE_MPS_FALLBACK":
                                    os.environ.get("PYTORCH_ENABLE_MPS_FALLBACK")}) + "\\n")
    p = argparse.ArgumentParser()
    for name in ("--model", "--text", "--output_path", "--voice", "--speed", "--lang_code",
                 "--ref_audio", "--ref_text", "--instruct"):
        p.add_argument(name)
    args = p.parse_args()
    mode = os.environ.get("KEL_FAKE_SPEECH_MODE", "")
    if mode == "fail":
        print("fake synthesis failed", file=sys.stderr)
        sys.exit(3)
    if mode == "silent":
        return
    os.makedirs(args.output_path, exist_ok=True)
    with wave.open(os.path.join(args.output_path, "audio_000.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(args.text.encode())
'''

STT = '''
import argparse, json, os, sys, wave

def main():
    log = os.environ.get("KEL_FAKE_SPEECH_LOG")
    if log:
        with open(log, "a") as f:
            f.write(json.dumps({"argv": sys.argv[1:]}) + "\\n")
    p = argparse.ArgumentParser()
    for name in ("--model", "--audio", "--output-path", "--format", "--language", "--context"):
        p.add_argument(name)
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if os.environ.get("KEL_FAKE_SPEECH_MODE") == "fail":
        print("fake transcription failed", file=sys.stderr)
        sys.exit(3)
    with wave.open(args.audio, "rb") as w:
        text = w.readframes(w.getnframes()).decode("utf-8", "replace")
    shape = os.environ.get("KEL_FAKE_STT_SHAPE", "json")
    if shape == "json":
        with open(args.output_path + ".json", "w") as f:
            json.dump({"text": text}, f)
    elif shape == "transcripts":
        with open(args.output_path, "w") as f:
            json.dump({"transcripts": [{"text": text}, {"text": "second"}]}, f)
    elif shape == "stdout":
        print(json.dumps({"text": text}))
    else:
        print("no speech found", file=sys.stderr)
'''

PACKAGES = {
    "mlx-audio": ("0.4.2", {
        "mlx_audio/__init__.py": "",
        "mlx_audio/tts/__init__.py": "",
        "mlx_audio/tts/generate.py": TTS,
        "mlx_audio/stt/__init__.py": "",
        "mlx_audio/stt/generate.py": STT,
    }, '''entry_points={"console_scripts": [
        "mlx_audio.tts.generate=mlx_audio.tts.generate:main",
        "mlx_audio.stt.generate=mlx_audio.stt.generate:main"]},'''),
    "misaki": ("0.9.4", {"misaki/__init__.py": ""}, 'extras_require={"en": []},'),
    "en-core-web-sm": ("3.8.0", {"en_core_web_sm/__init__.py": ""}, ""),
}


def build_wheels(work: pathlib.Path) -> pathlib.Path:
    """Builds the three wheels below `work` and returns the folder that holds them."""
    wheels = work / "wheels"
    for name, (version, files, extra) in PACKAGES.items():
        source = work / "src" / name
        for relative, text in files.items():
            path = source / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        (source / "setup.py").write_text(
            "from setuptools import setup, find_packages\n"
            f"setup(name={name!r}, version={version!r}, packages=find_packages(), {extra})\n")
        subprocess.run(
            ["/usr/bin/python3", "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
             "--disable-pip-version-check", "--no-index", "-q", "-w", str(wheels), str(source)],
            check=True, capture_output=True, cwd=work)
    return wheels
