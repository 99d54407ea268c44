"""json_probe: the developer tool that shows how any record reads."""
import subprocess

import pytest


@pytest.fixture(scope="module")
def probe(build_dir):
    tool = build_dir / "tools" / "json_probe" / "json_probe"

    def run(*args):
        done = subprocess.run([str(tool), *args], capture_output=True, timeout=30)
        return done.returncode, done.stdout.decode("utf-8", "replace").rstrip("\n")

    return run


@pytest.mark.parametrize(
    "text, code, answer",
    [
        ('{"b": [1, 2.50, -0.0, 1e16], "a": "caf\\u00e9"}', 0, 'ok {"a":"café","b":[1,2.5,-0.0,1e16]}'),
        ("", 1, "error EOF while parsing a value at line 1 column 0"),
        ('{"a": 1,}', 1, "error trailing comma at line 1 column 9"),
        ("[1] x", 1, "error trailing characters at line 1 column 5"),
    ],
)
def test_reads_a_value_or_reports_the_exact_error(probe, text, code, answer):
    assert probe("Value", text) == (code, answer)


def test_reads_bytes_from_a_file(probe, tmp_path):
    cases = [
        (b'"\xff"', "error invalid unicode code point at line 1 column 3"),
        (b'["a\x00"]', "error control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"),
        (b'{"k":\n  [true]}\n', 'ok {"k":[true]}'),
    ]
    for raw, answer in cases:
        path = tmp_path / "input.json"
        path.write_bytes(raw)
        assert probe("Value", "--file", str(path))[1] == answer


def test_unknown_record_is_a_usage_error(probe):
    code, _ = probe("NoSuchRecord", "{}")
    assert code == 2
