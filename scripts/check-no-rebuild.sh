#!/usr/bin/env bash
# Checks that a build tree is up to date: the next build, configured again as
# scripts/build.sh does and then built whole, has nothing to do. Exits
# non-zero and names what would run otherwise.
#   scripts/check-no-rebuild.sh <build dir>
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
status=0
naming_copy="$(mktemp -t kz-verify-globs-XXXXXX.cmake)"
manifest="$(mktemp -t kz-check-XXXXXX.ninja)"
trap 'rm -f "$naming_copy" "$manifest"' EXIT

# Source globs checked at every build (CONFIGURE_DEPENDS): a file that
# appeared or went away where the build looks for sources, e.g. one that a
# test or a tool left behind, makes every build configure again. A copy of
# CMake's check names the differences instead of marking the tree stale.
verify_globs="$build_dir/CMakeFiles/VerifyGlobs.cmake"
if [ -f "$verify_globs" ]; then
  {
    cat <<'EOF'
cmake_policy(SET CMP0057 NEW)
macro(kz_glob_differences)
  foreach(entry IN LISTS NEW_GLOB)
    if(NOT entry IN_LIST OLD_GLOB)
      message("  appeared: ${entry}")
    endif()
  endforeach()
  foreach(entry IN LISTS OLD_GLOB)
    if(NOT entry IN_LIST NEW_GLOB)
      message("  went away: ${entry}")
    endif()
  endforeach()
endmacro()
EOF
    sed -e '/file(TOUCH_NOCREATE/d' -e 's/message("-- GLOB mismatch!")/kz_glob_differences()/' "$verify_globs"
  } >"$naming_copy"
  differences="$(cmake -P "$naming_copy" 2>&1)"
  if [ -n "$differences" ]; then
    echo "The next build would configure again: the files that the source globs see changed:" >&2
    echo "$differences" >&2
    status=1
  fi
fi

# Configure again, as the next scripts/build.sh does: the generated build
# commands must come out the same.
cmake "$build_dir" >/dev/null

# A dry run of build.ninja itself stops at once: the glob check makes the
# manifest look stale to it every time. Through a manifest that only
# includes it (and that nothing rebuilds), the dry run lists the real work.
echo "include build.ninja" >"$manifest"
plan="$(ninja -C "$build_dir" -f "$manifest" -n -d explain 2>&1)"
work="$(grep -E '^\[[0-9]+/[0-9]+\] ' <<<"$plan" || true)"
if [ -n "$work" ]; then
  echo "A build with nothing changed would still run $(wc -l <<<"$work") steps, e.g.:" >&2
  head -n 20 <<<"$work" >&2
  echo "because (ninja -d explain):" >&2
  grep '^ninja explain: ' <<<"$plan" | grep -v ' is dirty$' | head -n 20 >&2
  status=1
fi
exit $status
