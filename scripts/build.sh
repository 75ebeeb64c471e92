#!/usr/bin/env bash
# Configures and builds one tree.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
# BUILD_DIR defaults to build/. Warnings are errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
# Checkouts in other folders (CI's fresh clone) share the compiler cache: paths
# below the checkout are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# A miss is compiled once, without ccache running the preprocessor first to
# hash its output: the dependency file the compiler writes anyway (-MD) names
# the headers. A build with an empty cache 279 s -> 249 s here.
if [ -z "${CCACHE_DEPEND:-}" ] && [ -z "${CCACHE_NODEPEND:-}" ]; then export CCACHE_DEPEND=1; fi
shift || true
# Optimised, with line tables only (-g1: file and line in every backtrace and
# sanitizer report): full debug information made the build a third slower.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@"
else
  cmake "$build" "$@" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
