#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KZ_BUILD_DIR); with
# arguments, builds only those targets.
# Release with assertions kept; KZ_SANITIZE=address|undefined|thread adds a sanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KZ_BUILD_DIR:-$root/build}"
if [ -n "${KZ_SANITIZE:-}" ] && [ -z "${KZ_BUILD_DIR:-}" ]; then
  build_dir="$root/build-$KZ_SANITIZE"
fi

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DKZ_SANITIZE="${KZ_SANITIZE:-}" >&2
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}" >&2
echo "$build_dir"
