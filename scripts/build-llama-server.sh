#!/usr/bin/env bash
# Builds llama.cpp's llama-server, the real peer of the remote-provider tests, from the tree that
# scripts/fetch-ggml.sh cloned: CPU backend, static, no web UI and nothing downloaded (the
# prebuilt-UI default would fetch one). The build directory $BUILD_DIR/llama-server-build is
# configured once and kept, so later runs only check it; compilations go through ccache as the
# project's own do (KEL_JOBS limits parallel jobs). The tests find the program at
# $BUILD_DIR/llama-server-build/bin/llama-server.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KEL_BUILD_DIR:-build}
LS_DIR="$BUILD_DIR/llama-server-build"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$LS_DIR/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DGGML_CCACHE=OFF)
  fi
  cmake -S third_party/llama.cpp -B "$LS_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DGGML_NATIVE=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON \
    -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF \
    -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF "${launcher[@]}" >/dev/null
fi
# Its compiler warnings and the note that no web UI is embedded are llama.cpp's: the log is
# shown only when the build fails.
if ! cmake --build "$LS_DIR" --target llama-server ${KEL_JOBS:+-j "$KEL_JOBS"} >"$LS_DIR/build.log" 2>&1; then
  grep -vE '^\[[0-9]+/[0-9]+\] ' "$LS_DIR/build.log" | tail -60
  exit 1
fi
