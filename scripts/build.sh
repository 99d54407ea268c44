#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KEL_BUILD_DIR).
# Extra arguments go to CMake, e.g. -DKEL_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
# ccache keys on paths relative to the checkout, so another clone of the same sources hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
fi
# Quiet progress lines; errors and warnings still show, and a failure fails the script.
cmake --build "$BUILD_DIR" | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
