#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs each for a while on a copy of its seed
# corpus (fuzz/corpus/<target>/, which also holds inputs that once crashed).
#   scripts/fuzz.sh [SECONDS] [TARGET...]        default 30 s, every target
# Crashes are written to build-fuzz/crashes/<target>/; the status is non-zero
# when any target found one. Executions per target are printed at the end.
# The targets run side by side, one per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=$root/build-fuzz
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(FuzzBridgeMessage FuzzUrl FuzzDeviceSummary FuzzHandshake FuzzCommandLine FuzzPropertyList
  FuzzSessionEnvironment FuzzServerDocuments FuzzDaemonProtocol FuzzPamReply FuzzUnreachablePage FuzzRetryAfter FuzzWindowProtocol)

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVANE_FUZZ=ON -DTORVANE_GUI=OFF -DTORVANE_TESTS=OFF -DTORVANE_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# One target: its run, then a one-line summary in build-fuzz/crashes/<target>/summary.
run_target() {
  local target=$1 work log runs cov
  work=$(mktemp -d)
  cp -r "$root/fuzz/corpus/$target/." "$work/"
  mkdir -p "$build/crashes/$target"
  log=$build/crashes/$target/last-run.log
  rm -f "$build/crashes/$target/failed"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$target/" "$work" >"$log" 2>&1; then
    touch "$build/crashes/$target/failed"
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  echo "$target: $runs executions, $cov, corpus $(ls "$work" | wc -l) inputs" >"$build/crashes/$target/summary"
  rm -rf "$work"
}

jobs_at_once=$(nproc)
running=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  run_target "$target" &
  running=$((running + 1))
  if [ $running -ge "$jobs_at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  cat "$build/crashes/$target/summary"
  if [ -e "$build/crashes/$target/failed" ]; then
    echo "$target FAILED; see $build/crashes/$target/last-run.log"
    tail -40 "$build/crashes/$target/last-run.log"
    status=1
  fi
done
exit $status
