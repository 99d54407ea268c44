#!/usr/bin/env bash
# Builds the JSON reader fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for the given number of seconds (default 60) on the seed
# corpus in corpus/. Usage: bash tests/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out" "$out/corpus"
sources=(src/core/json/*.cpp src/core/debug_text.cpp src/core/unicode.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I src -o "$out/json_reader_fuzz" tests/fuzz/json_reader_fuzz.cpp "${sources[@]}" \
  $(pkg-config --cflags --libs icu-uc icu-i18n)
cp -n tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
"$out/json_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
  -print_final_stats=1 "$out/corpus"
