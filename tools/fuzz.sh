#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*Fuzz.cc) with clang into build/fuzz and runs each for
# SECONDS (default 30) from a scratch copy of its seed corpus in tests/corpus/<target>/. Prints
# the executions of every target; fails when any target found something (a crash, sanitizer
# report, leak, time-out or exit), keeping the input that did it under build/fuzz/findings/.
#
#   tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc)
# One input taking longer than this counts as a hang.
per_input_timeout=25

CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDSONDE_FUZZ=ON \
  -DBUILD_TESTING=OFF -DVIDSONDE_BENCHMARKS=OFF >/dev/null
targets=()
for source in fuzz/*Fuzz.cc; do targets+=("$(basename "$source" .cc)"); done
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=()
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus" "build/fuzz/findings/$target"
  # The seeds only; the README beside them is no input.
  find "tests/corpus/$target" -maxdepth 1 -type f ! -name README -exec cp {} "$corpus/" \; 2>/dev/null || true
  log="$scratch/$target.log"
  status=0
  UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/$target" -max_total_time="$seconds" -timeout="$per_input_timeout" \
    -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$target/" "$corpus" >"$log" 2>&1 || status=$?
  executions=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  printf '%-24s %12s executions\n' "$target" "${executions:-?}"
  if [ "$status" != 0 ]; then
    failed+=("$target")
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}; inputs under build/fuzz/findings/" >&2
  exit 1
fi
echo "fuzz.sh: no findings in ${#targets[@]} targets, ${seconds} s each"
