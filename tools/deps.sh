#!/usr/bin/env bash
# Installs the Debian 12 packages that building, the demo and the tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libavcodec-dev libavutil-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  gstreamer1.0-rtsp gir1.2-gst-rtsp-server-1.0 python3-gst-1.0 python3-gi
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  iproute2 nftables procps
  gstreamer1.0-x gir1.2-gst-plugins-base-1.0
  clang libclang-rt-14-dev clang-tidy
  tshark jq python3-matplotlib ffmpeg
  clang-format pyflakes3
  libmicrohttpd-dev prometheus chromium
  libxxhash-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # wireshark-common asks whether non-root users may capture; answer it before it asks.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update
  $SUDO apt-get install -y "${missing[@]}"
fi
