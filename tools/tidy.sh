#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of src/, from the
# compile commands of a configured build (default build/release); fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tools/tidy.sh: no $build/compile_commands.json; configure that build first" >&2
  exit 2
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$PWD/src/" >"$log" 2>&1 || status=$?
if grep -qE "(warning|error): " "$log" || [ "$status" -ne 0 ]; then
  grep -E -A3 "(warning|error): " "$log" || tail -20 "$log"
  echo "tools/tidy.sh: clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: clean"
