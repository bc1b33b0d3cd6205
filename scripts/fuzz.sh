#!/usr/bin/env bash
# Fuzzes the task protocol with libFuzzer (clang-16): the framing reader and
# the decoding of one command, each for RUNS inputs (default 1,000,000),
# starting from the seed corpora in tests/fuzz/corpus. The memory limit makes
# any allocation above LIMIT_MB (default 64) a failure: readers must not
# allocate what a length prefix announces, only what arrived.
# Not part of scripts/test.sh; the tests replay the seed corpora.
#   scripts/fuzz.sh [RUNS] [LIMIT_MB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-1000000}"
limit_mb="${2:-64}"
build_dir="$root/build-fuzz"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKZ_FUZZ=ON -DKZ_BUILD_PYTHON=OFF -DKZ_BUILD_BENCH=OFF -DKZ_BUILD_EXAMPLES=OFF >&2
cmake --build "$build_dir" -j4 --target kz_fuzz_framing kz_fuzz_command >&2

status=0
for kind in framing command; do
  work="$build_dir/corpus-$kind"
  mkdir -p "$work"
  echo "== $kind: $runs inputs, malloc limit $limit_mb MB" >&2
  # The seed corpus is read only; new inputs go to the work directory.
  if ! (cd "$build_dir" && "$build_dir/tests/fuzz/kz_fuzz_$kind" -runs="$runs" \
        -malloc_limit_mb="$limit_mb" -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        "$work" "$root/tests/fuzz/corpus/$kind"); then
    status=1
  fi
done
exit $status
