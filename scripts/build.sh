#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KEL_BUILD_DIR).
# Extra arguments go to CMake, e.g. -DKEL_SANITIZE=address. KEL_BUILD_TARGETS (names separated
# by spaces) builds only those targets and what they need, instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
# ccache keys on paths relative to the checkout, so another clone of the same sources hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 "$@" >/dev/null
fi
targets=()
[ -n "${KEL_BUILD_TARGETS:-}" ] && read -ra targets <<<"--target $KEL_BUILD_TARGETS"
if [ -t 1 ]; then
  # On a terminal ninja keeps its progress on one status line.
  cmake --build "$BUILD_DIR" "${targets[@]}"
else
  # In a log: a progress line every 100 steps and the last; errors and warnings show in full,
  # and a failure fails the script.
  cmake --build "$BUILD_DIR" "${targets[@]}" | awk '
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), step, "/")
      if (step[1] % 100 == 0 || step[1] == step[2]) print "build: " step[1] "/" step[2]
      next
    }
    { print }'
fi
