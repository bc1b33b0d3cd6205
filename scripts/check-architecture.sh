#!/usr/bin/env bash
# Checks that every file or folder path ARCHITECTURE.md names (in backticks,
# with a "/" or a file ending) exists in the tree, so a renamed file fails the
# tests until the map follows. Placeholders (<...>, *, ...) are not paths.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
map="$root/ARCHITECTURE.md"
[ -f "$map" ] || { echo "ARCHITECTURE.md is missing" >&2; exit 1; }

missing=0
while IFS= read -r path; do
  case "$path" in
    *'<'*|*'*'*|*'...'*|*' '*|http*|-*|/*) continue ;;
  esac
  # A path-like token: contains a slash, or ends in a source/script ending.
  if [[ "$path" == */* || "$path" =~ \.(h|cpp|py|sh|cmake|txt|md|map)$ ]]; then
    if [ ! -e "$root/${path%/}" ]; then
      echo "ARCHITECTURE.md names '$path', which does not exist" >&2
      missing=1
    fi
  fi
done < <(grep -o '`[^`]*`' "$map" | tr -d '`' | sed 's/:[0-9]*$//' | sort -u)
exit $missing
