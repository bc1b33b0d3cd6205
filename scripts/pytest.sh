#!/usr/bin/env bash
# Runs the Python tests against a build tree: KZ_BUILD_DIR, default build/.
# Extra arguments go to pytest. Exits with pytest's status.
#
# Modules built with a sanitizer need its runtime loaded before anything else
# in the (uninstrumented) interpreter, and the C++ runtime with it so that the
# sanitizer's exception interceptor finds the real __cxa_throw. The
# interpreter's own allocations at exit are not this project's leaks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(cd "${KZ_BUILD_DIR:-$root/build}" && pwd)"

python_env=(KZ_BUILD_DIR="$build_dir")
sanitizer="$(sed -n 's/^KZ_SANITIZE:STRING=//p' "$build_dir/CMakeCache.txt")"
if [ -n "$sanitizer" ]; then
  compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
  compiler="${compiler:-c++}"
  case "$sanitizer" in
    address) runtime=libasan.so ;;
    thread) runtime=libtsan.so ;;
    undefined) runtime=libubsan.so ;;
    *) echo "Unknown sanitizer '$sanitizer'" >&2; exit 2 ;;
  esac
  python_env+=(LD_PRELOAD="$("$compiler" -print-file-name="$runtime") $("$compiler" -print-file-name=libstdc++.so)")
  python_env+=(ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
  python_env+=(TSAN_OPTIONS="suppressions=$root/tests/python/tsan_suppressions.txt${TSAN_OPTIONS:+ $TSAN_OPTIONS}")
  # pytest hides what a passing test prints: a finding must fail the run.
  python_env+=(UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}")
fi
exec env "${python_env[@]}" /usr/bin/python3 -m pytest -q "$@" "$root/tests/python"
