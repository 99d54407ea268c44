#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: ctest for the C++
# suites, then pytest for the Python suite. Exits non-zero when any test fails.
# Prints how long each phase took at the end, also when one fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KEL_BUILD_DIR:-build}

phases=()
phase_start=$SECONDS
phase_name=""
start_phase() {
  end_phase
  phase_name=$1
  phase_start=$SECONDS
}
end_phase() {
  [ -n "$phase_name" ] && phases+=("$phase_name $((SECONDS - phase_start))s")
  phase_name=""
}
report_phases() {
  end_phase
  echo "phases: ${phases[*]} (total ${SECONDS}s)"
}
trap report_phases EXIT

start_phase bootstrap
bash scripts/bootstrap.sh
start_phase format
bash scripts/check-format.sh
start_phase build
bash scripts/build.sh
start_phase llama-server
# The real peer of the remote-provider tests; they fail instead of skipping when it is missing.
KEL_BUILD_DIR="$BUILD_DIR" bash scripts/build-llama-server.sh
export KEL_REQUIRE_LLAMA_SERVER=1
start_phase fuzz-build
# The fuzz targets are built (not run), so that they keep compiling with clang.
KEL_BUILD_DIR="$BUILD_DIR" bash tests/fuzz/run.sh --build-only
start_phase ctest
# Passing tests stay out of the way: a count every 100, failures with their output, the summary.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 | awk '
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed/ {
    split($1, n, "/")
    if (n[1] % 100 == 0 || n[1] == n[2]) print "ctest: " n[1] "/" n[2] " run"
    next
  }
  { print }'
start_phase pytest
KEL_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 -m pytest -q tests/python
