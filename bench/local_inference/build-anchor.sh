#!/usr/bin/env bash
# Builds llama.cpp's llama-bench, the anchor of the local-inference benchmarks, from the tree that
# scripts/fetch-ggml.sh cloned: CPU backend, static, -march=native as our own ggml build, but
# without the AMX kernels (-mno-amx-*: explicit -mno flags win over -march=native in GCC). A CPU
# may report AMX that its virtual machine does not let run; llama-bench then dies in
# ggml_backend_amx_mul_mat, while our backend never takes the AMX buffer type. The build
# directory $BUILD_DIR/llama-bench-build is configured once and kept; the compiler output goes to
# its build.log, shown only when the build fails. Prints the program's path.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
LB_DIR="$BUILD_DIR/llama-bench-build"
NO_AMX="-mno-amx-tile -mno-amx-int8 -mno-amx-bf16"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if ! grep -q -- "-mno-amx-tile" "$LB_DIR/CMakeCache.txt" 2>/dev/null; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DGGML_CCACHE=OFF)
  fi
  mkdir -p "$LB_DIR"
  if ! cmake -S third_party/llama.cpp -B "$LB_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DCMAKE_C_FLAGS="$NO_AMX" -DCMAKE_CXX_FLAGS="$NO_AMX" \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_OPENSSL=OFF -DLLAMA_CURL=OFF -DLLAMA_BUILD_TOOLS=ON "${launcher[@]}" >"$LB_DIR/configure.log" 2>&1; then
    tail -40 "$LB_DIR/configure.log" >&2
    echo "build-anchor: configuring llama-bench failed (log: $LB_DIR/configure.log)" >&2
    exit 1
  fi
fi
if ! cmake --build "$LB_DIR" --target llama-bench ${KEL_JOBS:+-j "$KEL_JOBS"} >"$LB_DIR/build.log" 2>&1; then
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$LB_DIR/build.log" | tail -60 >&2
  echo "build-anchor: building llama-bench failed (log: $LB_DIR/build.log)" >&2
  exit 1
fi
echo "$LB_DIR/bin/llama-bench"
