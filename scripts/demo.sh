#!/usr/bin/env bash
# Builds what the Python examples need and runs them in order, with a summary:
#   examples/serve_and_stream.py    a task server in Python, a client streaming to it
#   examples/python_postprocess.py  post-processing written in Python
# Each example runs with HOME set to a fresh temporary directory (the engine
# keeps its application data there), removed at the end. The examples stop
# their own servers and post-processing workers; an example still running
# when this script is interrupted is stopped with it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$("$root/scripts/build.sh" Corvex Tessaro kz_worker_script akida_plugin rknn_plugin | tail -n 1)"

home="$(mktemp -d -t kz-demo-home-XXXXXX)"
running=""
cleanup() {
  if [ -n "$running" ]; then kill "$running" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

examples=(serve_and_stream.py python_postprocess.py)
failed=0
summary=()
for example in "${examples[@]}"; do
  echo
  echo "=== examples/$example"
  KZ_BUILD_DIR="$build_dir" HOME="$home" /usr/bin/python3 "$root/examples/$example" &
  running=$!
  if wait "$running"; then
    summary+=("  ok      examples/$example")
  else
    summary+=("  FAILED  examples/$example")
    failed=1
  fi
  running=""
done

echo
echo "=== Summary (build tree: $build_dir)"
printf '%s\n' "${summary[@]}"
exit "$failed"
