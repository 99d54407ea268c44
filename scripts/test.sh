#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: ctest for the C++
# suites, then pytest for the Python suite. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/check-format.sh
bash scripts/build.sh
BUILD_DIR=${KEL_BUILD_DIR:-build}
# The fuzz targets are built (not run), so that they keep compiling with clang.
KEL_BUILD_DIR="$BUILD_DIR" bash tests/fuzz/run.sh --build-only
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
KEL_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 -m pytest -q tests/python
