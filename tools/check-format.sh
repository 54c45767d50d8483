#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format-16 makes of it with the
# tree's .clang-format, and lists those files. With --fix, rewrites them in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=clang-format-16
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" "$format" -i
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" "$format" --dry-run --Werror 2> "$log"; then
  grep -o '^[^:]*\.\(c\|cc\|cpp\|h\|hpp\):' "$log" | sort -u | sed 's/:$/: not formatted/'
  echo "Run tools/check-format.sh --fix to format them." >&2
  exit 1
fi
