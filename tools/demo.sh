#!/usr/bin/env bash
# Installs what is missing, builds, and runs vidsonde against the local test camera.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target vidsonde
build/release/vidsonde -h
