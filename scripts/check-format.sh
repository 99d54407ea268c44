#!/usr/bin/env bash
# Fails when a C or C++ source under src/, tests/, tools/ or bench/ differs from
# what clang-format makes of it with the committed .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*' 'tests/*' 'tools/*' 'bench/*' | grep -E '\.(h|c|cc|cpp)$')
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/kel-format.$$; then
  grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error)' /tmp/kel-format.$$ | cut -d: -f1 | sort -u |
    sed 's/^/format: /' >&2
  rm -f /tmp/kel-format.$$
  echo "format: run: git ls-files 'src/*' 'tests/*' 'tools/*' 'bench/*' | grep -E '\.(h|c|cc|cpp)\$' | xargs clang-format -i" >&2
  exit 1
fi
rm -f /tmp/kel-format.$$
echo "format: clean (${#files[@]} files)"
