#!/usr/bin/env bash
# Installs what is missing, checks formatting, the Python tools and the layers (tools/lint.sh),
# builds, and runs every test: the unit and end-to-end tests on a normal build, then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
tools/lint.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDSONDE_WERROR=ON
cmake --build build/release -j "$jobs"
tools/tidy.sh build/release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDSONDE_SANITIZE=ON -DVIDSONDE_BENCHMARKS=OFF -DVIDSONDE_WERROR=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit --timeout 600

tools/fuzz.sh 30
