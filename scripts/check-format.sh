#!/usr/bin/env bash
# Fails when a C or C++ file of the repository differs from what clang-format
# makes of it (.clang-format). `scripts/check-format.sh --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/torvane-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/torvane-format.$$ | cut -d: -f1 | sort -u | sed 's/^/needs formatting: /'
  rm -f /tmp/torvane-format.$$
  echo "Run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/torvane-format.$$
echo "format: ${#files[@]} files clean"
