#!/usr/bin/env bash
# Sets up the machine, builds the Python module (and tools/tiny_model, which
# examples/inference.py uses), and runs the main job: the quickstart
# (examples/quickstart.py) against the freshly built kel_runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
BUILD_DIR=${KEL_BUILD_DIR:-build}
echo "build: kel_runtime and tiny_model into $BUILD_DIR/ (a first build takes some minutes)"
# scripts/build.sh shows progress: ninja's status line on a terminal, a line every 100 steps in
# a log.
KEL_BUILD_DIR="$BUILD_DIR" KEL_BUILD_TARGETS="kel_runtime tiny_model" bash scripts/build.sh
PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/quickstart.py
