"""Shared fixtures: where the freshly built artefacts are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = ROOT / os.environ.get("KEL_BUILD_DIR", "build")


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    if not BUILD_DIR.is_dir():
        pytest.fail(f"no build directory at {BUILD_DIR}: run scripts/build.sh first")
    return BUILD_DIR
