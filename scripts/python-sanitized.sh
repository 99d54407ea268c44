#!/usr/bin/env bash
# Runs the Python suite against a sanitizer build of the module; fails on any sanitizer report.
#   bash scripts/python-sanitized.sh address [pytest arguments]   (build dir: build-asan)
#   bash scripts/python-sanitized.sh thread  [pytest arguments]   (build dir: build-tsan)
# Make the build first: KEL_BUILD_DIR=build-asan bash scripts/build.sh -DKEL_SANITIZE=address
# (or build-tsan with thread); KEL_BUILD_DIR also picks another directory here.
#
# The suite runs under <build dir>/sanitized-python, built here from
# tests/support/sanitized_python.c: the interpreter with the sanitizer's runtime linked in, so
# that nothing is preloaded into the programs the suite and the runtime start. Its reports go to
# <build dir>/sanitizer-reports/, kept after a run that had any; their text is shown at the end.
# KEL_SANITIZER names the sanitizer to the suite, for the few tests it cannot follow.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: python-sanitized.sh address|thread [pytest arguments]}
shift
case "$kind" in
  address) flags=-fsanitize=address,undefined default_dir=build-asan ;;
  thread) flags=-fsanitize=thread default_dir=build-tsan ;;
  *) echo "unknown sanitizer: $kind (address or thread)" >&2; exit 2 ;;
esac
build_dir=${KEL_BUILD_DIR:-$default_dir}
if [[ ! -f $build_dir/python/kel_runtime.abi3.so ]]; then
  echo "no module in $build_dir/python: build it with -DKEL_SANITIZE=$kind first" >&2
  exit 2
fi
reports=$(realpath "$build_dir")/sanitizer-reports
rm -rf "$reports"
mkdir "$reports"
read -r include version < <(/usr/bin/python3 -c \
  'import sysconfig as s; print(s.get_config_var("INCLUDEPY"), s.get_config_var("LDVERSION"))')
interpreter=$build_dir/sanitized-python
gcc "$flags" -fno-omit-frame-pointer -O1 -I"$include" "-DREPORT_PATH=\"$reports/report\"" \
  tests/support/sanitized_python.c -o "$interpreter" -Wl,--no-as-needed -lstdc++ "-lpython$version"
status=0
KEL_BUILD_DIR="$build_dir" KEL_SANITIZER="$kind" "$interpreter" -m pytest -q tests/python "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "=== sanitizer report $report" >&2
    cat "$report" >&2
  done
  exit 1
fi
rmdir "$reports"
exit "$status"
