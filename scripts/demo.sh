#!/usr/bin/env bash
# Builds what the Python examples need and runs them in order, with a summary:
#   examples/detect_picture.py      detection in-process (a replayed model output),
#                                   drawn into build/detections.png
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

failed=0
summary=()
# run_example <script> <arguments>...: runs examples/<script>, notes the outcome.
run_example() {
  echo
  echo "=== examples/$1"
  KZ_BUILD_DIR="$build_dir" HOME="$home" /usr/bin/python3 "$root/examples/$1" "${@:2}" &
  running=$!
  if wait "$running"; then
    summary+=("  ok      examples/$1")
  else
    summary+=("  FAILED  examples/$1")
    failed=1
  fi
  running=""
}

run_example detect_picture.py "$root/examples/detection/shapes.jpg" "$build_dir/detections.png"
run_example serve_and_stream.py
run_example python_postprocess.py

echo
echo "=== Summary (build tree: $build_dir; the drawn detections: $build_dir/detections.png)"
printf '%s\n' "${summary[@]}"
exit "$failed"
