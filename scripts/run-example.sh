#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: a short tour of the JSON core.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh
BUILD_DIR=${KEL_BUILD_DIR:-build}
"$BUILD_DIR/tools/json_probe/json_probe" Value '{"b": [1, 2.50, -0.0, 1e16], "a": "caf\u00e9"}'
"$BUILD_DIR/tools/json_probe/json_probe" Value '{"a": 1,}' || true
