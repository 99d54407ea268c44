#!/usr/bin/env bash
# Builds the local-inference benchmarks and llama.cpp's llama-bench (build-anchor.sh: the same
# tree, CPU backend, -march=native without the AMX kernels, its compiler output in a log) and runs
# ours against it on the same synthetic files: the quiet benchmark, or, with "contention" as the
# first argument, the one that keeps every CPU busy while it measures.
# Other arguments go to the program (e.g. --models q8_0,moe --threads 8,2; contention: --rounds 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
program=local_inference_bench
if [ "${1:-}" = contention ]; then
  program=local_inference_contention_bench
  shift
fi
KEL_BUILD_TARGETS="local_inference_bench local_inference_contention_bench" bash scripts/build.sh >/dev/null
LLAMA_BENCH=$(bash bench/local_inference/build-anchor.sh)
exec "$BUILD_DIR/bench/local_inference/$program" --llama-bench "$LLAMA_BENCH" "$@"
