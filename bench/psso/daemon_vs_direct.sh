#!/bin/sh
# A user registration with the password check, through torvane-pssod's socket
# beside the same check made in-process with the plug-in's core: the same
# sample server over the same verified loopback HTTPS, the same device keys and
# state directory, N alternating rounds, medians and their ratio.
#
# Usage: bench/psso/daemon_vs_direct.sh [BUILD_DIR] [RUNS]
# Needs root (the daemon's state directory is root's) and tests/support/isolated-run.sh.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-50}

. "$root/bench/psso/daemon-setup.sh"

printf '%s\n' "$password" | "$build/bench/psso/psso_daemon_bench" --socket "$work/socket" --state-dir "$work/state" \
    --profile "$work/profile.plist" --user bench --account benchuser --runs "$runs"
