#!/usr/bin/env bash
# Builds the Debian package torvane-desktop_<version>_amd64.deb.
#   scripts/package.sh [BUILD_DIR]      (default build-deb/)
# Configures a release tree (no tests, no benchmarks) with Debian's build flags
# and every hardening feature (dpkg-buildflags, hardening=+all), builds it and
# runs cpack. Prints the package's path on the last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The package build, its lint and the clean-install test need a few more packages.
"$root/scripts/install-deps.sh" --packaging >&2

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake has no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with the compilers'.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTORVANE_TESTS=OFF -DTORVANE_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
  >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/torvane-desktop_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/torvane-desktop_*_amd64.deb
