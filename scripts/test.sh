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
start_phase faces
# Every include of another component's header names a header of its face (its first header),
# and no files of one folder include each other in a loop.
/usr/bin/python3 scripts/include-graph.py faces
/usr/bin/python3 scripts/include-graph.py loops
start_phase build
bash scripts/build.sh
start_phase llama-server
# The real peer of the remote-provider tests; they fail instead of skipping when it is missing.
KEL_BUILD_DIR="$BUILD_DIR" bash scripts/build-llama-server.sh
export KEL_REQUIRE_LLAMA_SERVER=1
# run_ctest DIR [ctest arguments]: passing tests stay out of the way (a count every 100),
# failures show with their output, then the summary.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "$@" | awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed/ {
      split($1, n, "/")
      if (n[1] % 100 == 0 || n[1] == n[2]) print "ctest: " n[1] "/" n[2] " run"
      next
    }
    { print }'
}
start_phase ctest
run_ctest "$BUILD_DIR"
start_phase pytest
KEL_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 -m pytest -q tests/python
start_phase secret-search
# The Python suite once more, with sentinel secrets in every key variable, the Hugging Face
# token file and the secret store, then searched for them everywhere
# (tests/support/secret_sentinels.py).
# The load test has had its full run in the pytest phase.
KEL_LOAD_SECONDS=5 PYTHONPATH=tests/support KEL_BUILD_DIR="$BUILD_DIR" \
  /usr/bin/python3 -m pytest -q -p secret_sentinels tests/python
start_phase fuzz
# Every fuzz target runs briefly on its seeds, which hold every crash input found so far.
KEL_BUILD_DIR="$BUILD_DIR" KEL_FUZZ_JOBS=2 bash tests/fuzz/run.sh 20
# Then the sanitizers: the concurrency suites (async layer and HTTP client, processes, executor,
# multi-agent patterns, scheduler) under ThreadSanitizer, and every C++ suite and the Python
# suite under AddressSanitizer with UndefinedBehaviorSanitizer. Each sanitizer build costs about as
# much again as the ordinary one: in CI, a run that has already used 40 of its 90 minutes (a cold
# build cache on few cores) leaves the rest out and says so.
within_ci_budget() {
  if [ "${CI:-}" = true ] && [ $SECONDS -gt 2400 ]; then
    echo "sanitizers: $1 left out, the run has already taken $((SECONDS / 60)) of CI's 90 minutes"
    return 1
  fi
}
within_ci_budget "ThreadSanitizer and AddressSanitizer" || exit 0
start_phase tsan-build
tsan_suites="core_tests http_tests process_tests engine_tests multi_tests scheduler_tests"
KEL_BUILD_DIR=build-tsan KEL_BUILD_TARGETS="$tsan_suites" bash scripts/build.sh \
  -DKEL_SANITIZE=thread -DKEL_BUILD_BENCHMARKS=OFF
start_phase tsan-ctest
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan -L "^(${tsan_suites// /|})\$"
within_ci_budget AddressSanitizer || exit 0
start_phase asan-build
KEL_BUILD_DIR=build-asan bash scripts/build.sh -DKEL_SANITIZE=address -DKEL_BUILD_BENCHMARKS=OFF
# The same real peer as the ordinary suites: llama-server itself is not what is checked here.
ln -sfn "$(realpath "$BUILD_DIR")/llama-server-build" build-asan/llama-server-build
start_phase asan-ctest
run_ctest build-asan
start_phase asan-pytest
# The Python suite against the same build (scripts/python-sanitized.sh); the load test has had
# its full run in the pytest phase.
KEL_LOAD_SECONDS=5 bash scripts/python-sanitized.sh address
