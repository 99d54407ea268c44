#!/usr/bin/env bash
# Runs the Python suite against a sanitizer build of the module.
#   bash scripts/python-sanitized.sh address [pytest arguments]   (build dir: build-asan)
#   bash scripts/python-sanitized.sh thread  [pytest arguments]   (build dir: build-tsan)
# Make the build first: KEL_BUILD_DIR=build-asan bash scripts/build.sh -DKEL_SANITIZE=address
# (or build-tsan with thread); KEL_BUILD_DIR also picks another directory here.
#
# The interpreter is not built with the sanitizer, so its runtime must be preloaded. libstdc++ is
# preloaded with it: the sanitizer looks up the real __cxa_throw when it starts, before the module
# (and libstdc++ with it) is loaded, and without it the first C++ exception aborts in the
# interceptor. Leak detection is off: the interpreter keeps much of its memory until exit.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: python-sanitized.sh address|thread [pytest arguments]}
shift
case "$kind" in
  address) runtime=libasan.so default_dir=build-asan ;;
  thread) runtime=libtsan.so default_dir=build-tsan ;;
  *) echo "unknown sanitizer: $kind (address or thread)" >&2; exit 2 ;;
esac
build_dir=${KEL_BUILD_DIR:-$default_dir}
if [[ ! -f $build_dir/python/kel_runtime.abi3.so ]]; then
  echo "no module in $build_dir/python: build it with -DKEL_SANITIZE=$kind first" >&2
  exit 2
fi
export LD_PRELOAD="$(gcc -print-file-name=$runtime) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
KEL_BUILD_DIR="$build_dir" /usr/bin/python3 -m pytest -q tests/python "$@"
