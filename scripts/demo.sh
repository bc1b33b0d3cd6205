#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$("$root/scripts/build.sh" runtime_demo | tail -n 1)"
"$build_dir/examples/runtime_demo"
