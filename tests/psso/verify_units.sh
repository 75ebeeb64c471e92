#!/bin/sh
# verify_units.sh SOURCE_DIR PSSOD PSSO: lays the sign-on units out as
# InstallEntries.cmake writes them (prefix substituted, programs beside) and
# runs systemd-analyze verify on them; any complaint fails.
set -eu
src=$1 pssod=$2 psso=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
mkdir -p "$prefix/sbin" "$prefix/bin" "$prefix/lib/systemd/system"
cp "$pssod" "$prefix/sbin/torvane-pssod"
cp "$psso" "$prefix/bin/torvane-psso"
for unit in torvane-pssod.service torvane-pssod.socket torvane-psso-register.service; do
  sed "s|@CMAKE_INSTALL_PREFIX@|$prefix|g" "$src/packaging/$unit.in" >"$prefix/lib/systemd/system/$unit"
done
cd "$prefix/lib/systemd/system"
out=$(systemd-analyze verify --man=no ./torvane-pssod.service ./torvane-pssod.socket \
  ./torvane-psso-register.service 2>&1) || {
  echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "units verified"
