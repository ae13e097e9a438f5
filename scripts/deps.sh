#!/usr/bin/env bash
# Installs what the two builds and the tests need on a Debian 12 machine, then
# cross-builds the compiled libraries for the Windows target into a cache
# outside the tree. A second run with everything present takes seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev nlohmann-json3-dev libssl-dev libsrtp2-dev libusrsctp-dev
  libopus-dev libbz2-dev libjpeg62-turbo-dev libopenh264-dev libgtest-dev libgmock-dev
  gstreamer1.0-tools gstreamer1.0-plugins-bad gstreamer1.0-nice gir1.2-gst-plugins-bad-1.0 python3-gi libx11-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine64 xvfb xauth xdotool iproute2 util-linux chromium nodejs dpkg-dev patch perl make nasm python3 ccache
  coturn openssl libicu-dev nftables zbar-tools faketime
)

need=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "deps: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

if [ "${1:-}" != "--native-only" ]; then
  "$here/cross-deps.sh"
fi
