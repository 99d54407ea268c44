#!/usr/bin/env bash
# Runs the cases of cases.jsonl through the reference reader (serde_json, built
# offline from Debian's Rust sources) and through our codec, and shows every
# case where the two answers differ. A developer check, not part of CI.
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${KEL_BUILD_DIR:-../../build}
need=()
for p in cargo librust-serde-json-dev librust-serde-derive-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
((${#need[@]})) && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
/usr/bin/python3 make_cases.py >/dev/null
(cd serde && cargo build --release -q)
paste -d '\n' cases.jsonl <(serde/target/release/codec-oracle < cases.jsonl) \
  <("$BUILD_DIR/tools/json_cases/json_cases" < cases.jsonl) | paste - - - |
  awk -F'\t' '$2 != $3 { printf "case:      %s\nreference: %s\nours:      %s\n\n", $1, $2, $3; n++ }
              END { printf "%d of %d cases differ\n", n, NR }'
