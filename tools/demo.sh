#!/usr/bin/env bash
# Installs what is missing, builds vidsonde, starts the local test camera and streams from it
# for ten seconds with the frame monitor and the sequence alarm, then stops the camera.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target vidsonde

log=$(mktemp)
tools/testcam --port 0 --http-port 0 >"$log" 2>&1 &
camera=$!
trap 'kill "$camera" 2>/dev/null || true; wait "$camera" 2>/dev/null || true; rm -f "$log"' EXIT
port=""
for _ in $(seq 1 150); do
  port=$(sed -n 's/^testcam: ready rtsp=\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$camera" 2>/dev/null || { cat "$log"; echo "demo: the test camera did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$log"; echo "demo: the test camera did not get ready" >&2; exit 1; }
echo "Test camera on rtsp://127.0.0.1:$port/ ; running: vidsonde -x $port -E 10 -M -a rtpseqalarm 127.0.0.1"
build/release/vidsonde -x "$port" -E 10 -M -a rtpseqalarm 127.0.0.1 </dev/null
