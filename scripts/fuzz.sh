#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs each for a while on a copy of its seed
# corpus (fuzz/corpus/<target>/, which also holds inputs that once crashed).
#   scripts/fuzz.sh [SECONDS] [TARGET...]        default 30 s, every target
# Crashes are written to build-fuzz/crashes/<target>/; the status is non-zero
# when any target found one. Executions per target are printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=$root/build-fuzz
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzBridgeMessage FuzzUrl FuzzDeviceSummary FuzzHandshake FuzzCommandLine FuzzPropertyList)

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVANE_FUZZ=ON -DTORVANE_GUI=OFF -DTORVANE_TESTS=OFF -DTORVANE_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

status=0
summary=()
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "$root/fuzz/corpus/$target/." "$work/"
  mkdir -p "$build/crashes/$target"
  log=$build/crashes/$target/last-run.log
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$target/" "$work" >"$log" 2>&1; then
    echo "$target FAILED; see $log"
    tail -40 "$log"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  summary+=("$target: $runs executions, $cov, corpus $(ls "$work" | wc -l) inputs")
  rm -rf "$work"
done
printf '%s\n' "${summary[@]}"
exit $status
