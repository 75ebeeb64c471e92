#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#  0. the format check (quick);
#  1. the full build, all tests under a private session bus and a virtual X display;
#  2. a toolkit-free build with AddressSanitizer and UndefinedBehaviorSanitizer,
#     running the tests that need no display;
#  3. the same tests in a toolkit-free ThreadSanitizer build;
#  4. every fuzz target for a short while (TORVANE_FUZZ_SECONDS, default 30), so
#     that they keep building and the inputs that once crashed stay fixed;
#  5. the Debian package from end to end (scripts/package-test.sh: a release
#     tree in build-deb/, lintian, an install into a clean Debian 12 chroot from
#     this machine's Debian archive; as root, through sudo when not root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh
status=0
scripts/check-format.sh || status=1
scripts/build.sh "$root/build"

# The package test's release build uses the caller's compiler cache, not the
# tests' throw-away home.
caller_env=(HOME="$HOME")
[ -z "${XDG_CACHE_HOME:-}" ] || caller_env+=(XDG_CACHE_HOME="$XDG_CACHE_HOME")
export HOME=${TORVANE_TEST_HOME:-$(mktemp -d)}
export XDG_CACHE_HOME=$HOME/.cache
dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" || status=1

scripts/build.sh "$root/build-sanitize" -DTORVANE_GUI=OFF -DTORVANE_SANITIZE=ON -DTORVANE_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  dbus-run-session -- ctest --test-dir "$root/build-sanitize" -L nodisplay --output-on-failure -j "$(nproc)" || status=1

# The notify child ends with _exit while its watchdog thread lives, by design:
# thread leaks are not reported.
scripts/build.sh "$root/build-tsan" -DTORVANE_GUI=OFF -DTORVANE_TSAN=ON -DTORVANE_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0 \
  dbus-run-session -- ctest --test-dir "$root/build-tsan" -L nodisplay --output-on-failure -j "$(nproc)" || status=1

scripts/fuzz.sh "${TORVANE_FUZZ_SECONDS:-30}" || status=1

if [ "$(id -u)" -eq 0 ]; then
  env -u XDG_CACHE_HOME "${caller_env[@]}" scripts/package-test.sh "$root/build-deb" || status=1
else
  sudo --preserve-env=TORVANE_DEBIAN_MIRROR,TORVANE_DEBIAN_SECURITY_MIRROR scripts/package-test.sh "$root/build-deb" || status=1
fi

exit $status
