#!/usr/bin/env bash
# Sets up the machine, builds the Python module, and runs the main job: the
# quickstart (examples/quickstart.py) against the freshly built kel_runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
BUILD_DIR=${KEL_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
fi
cmake --build "$BUILD_DIR" --target kel_runtime | { grep -vE '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
PYTHONPATH="$PWD/$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/quickstart.py
