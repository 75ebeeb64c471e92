#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the core and the platform layer, using the
# compile commands of a configured build tree (default build/).
#   scripts/tidy.sh [BUILD_DIR] [FILE...]
# clang-tidy comes with scripts/install-deps.sh --full.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cd "$root"
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files 'app/*.cpp' 'notify/*.cpp' 'toast/*.cpp' 'service/*.cpp' 'browser/*.cpp' \
    'pages/*.cpp' 'assertion/*.cpp' 'psso/*.cpp' 'platform/*.cpp')
else
  files=("$@")
fi
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "${files[@]}"
