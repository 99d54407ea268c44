#!/usr/bin/env bash
# Builds the benchmark and llama.cpp's llama-bench (from the tree that scripts/fetch-ggml.sh
# cloned; CPU backend, -march=native, no network) and runs both on the same synthetic files.
# Extra arguments go to local_inference_bench (e.g. --models q8_0,moe --threads 8,2).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
bash scripts/build.sh >/dev/null
LB_DIR="$BUILD_DIR/llama-bench-build"
if [ ! -f "$LB_DIR/build.ninja" ]; then
  cmake -S third_party/llama.cpp -B "$LB_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_APP=OFF -DLLAMA_OPENSSL=OFF -DLLAMA_BUILD_TOOLS=ON >/dev/null
fi
cmake --build "$LB_DIR" --target llama-bench | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
exec "$BUILD_DIR/bench/local_inference/local_inference_bench" --llama-bench "$LB_DIR/bin/llama-bench" "$@"
