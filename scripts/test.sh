#!/usr/bin/env bash
# Installs what is needed, builds once, and runs every test:
#  1. the format check (quick);
#  2. the full build, and all its tests (those with a display and those
#     without) under a private session bus and a virtual X display.
#
# scripts/test.sh --full (what CI runs) adds the checks that need builds of
# their own:
#  3. a toolkit-free build with AddressSanitizer and UndefinedBehaviorSanitizer,
#     running the tests that need no display;
#  4. the same tests in a toolkit-free ThreadSanitizer build;
#  5. every fuzz target for a short while (TORVANE_FUZZ_SECONDS, default 30), so
#     that they keep building and the inputs that once crashed stay fixed;
#  6. the Debian package from end to end (scripts/package-test.sh: a release
#     tree in build-deb/, lintian, an install into a clean Debian 12 chroot from
#     this machine's Debian archive; as root, through sudo when not root).
# Each stage's time is printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

full=0
case "${1:-}" in
  --full) full=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
esac

status=0
stages=()
# Runs one stage, timing it; a failing stage fails the run but the others go on.
stage() {
  local name=$1 started=$SECONDS result=ok
  shift
  printf '\n== %s\n' "$name"
  "$@" || { result=FAILED; status=1; }
  stages+=("$(printf '%-34s %5ds  %s' "$name" $((SECONDS - started)) "$result")")
}

stage "packages" scripts/install-deps.sh $([ $full -eq 1 ] && echo --full)
stage "format" scripts/check-format.sh
# The benchmarks are built (and so kept building) by the full run only.
stage "build" scripts/build.sh "$root/build" -DTORVANE_BENCHMARKS=$([ $full -eq 1 ] && echo ON || echo OFF)

# The tests get a home of their own; the builds keep the caller's compiler
# cache (a fresh home would leave ccache empty for every later build).
export CCACHE_DIR=${CCACHE_DIR:-$(ccache --get-config cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}
caller_env=(HOME="$HOME" CCACHE_DIR="$CCACHE_DIR")
test_home=${TORVANE_TEST_HOME:-$(mktemp -d)}
in_test_home() { HOME=$test_home XDG_CACHE_HOME=$test_home/.cache "$@"; }

# One test more at a time than there are cores (much of a display test's time
# is waiting for servers and windows), and beside them the few labelled
# `waiting`, which spend minutes on the badge poll's clock with next to no
# processor time: scripts/test-slots.py describes the slots to ctest.
display_suite() {
  local parallel slots=$root/build/Testing/cpu-slots.json
  parallel=$(scripts/test-slots.py "$root/build" "$(($(nproc) + 1))" "$slots") || return 1
  in_test_home dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$root/build" --output-on-failure -j "$parallel" --resource-spec-file "$slots"
}
stage "tests" display_suite

if [ $full -eq 1 ]; then
  stage "ASan+UBSan build" scripts/build.sh "$root/build-sanitize" -DTORVANE_GUI=OFF -DTORVANE_SANITIZE=ON \
    -DTORVANE_BENCHMARKS=OFF
  stage "ASan+UBSan tests" in_test_home env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    dbus-run-session -- ctest --test-dir "$root/build-sanitize" -L nodisplay --output-on-failure -j "$(nproc)"

  # The notify child ends with _exit while its watchdog thread lives, by design:
  # thread leaks are not reported.
  stage "TSan build" scripts/build.sh "$root/build-tsan" -DTORVANE_GUI=OFF -DTORVANE_TSAN=ON -DTORVANE_BENCHMARKS=OFF
  stage "TSan tests" in_test_home env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0 \
    dbus-run-session -- ctest --test-dir "$root/build-tsan" -L nodisplay --output-on-failure -j "$(nproc)"

  stage "fuzz (build and runs)" scripts/fuzz.sh "${TORVANE_FUZZ_SECONDS:-30}"

  if [ "$(id -u)" -eq 0 ]; then
    stage "package test" env -u XDG_CACHE_HOME "${caller_env[@]}" scripts/package-test.sh "$root/build-deb"
  else
    stage "package test" sudo --preserve-env=TORVANE_DEBIAN_MIRROR,TORVANE_DEBIAN_SECURITY_MIRROR,CCACHE_DIR \
      scripts/package-test.sh "$root/build-deb"
  fi
fi

printf '\n== stages\n'
printf '%s\n' "${stages[@]}"
printf '%-34s %5ds  %s\n' "total" "$SECONDS" "$([ $status -eq 0 ] && echo ok || echo FAILED)"
exit $status
