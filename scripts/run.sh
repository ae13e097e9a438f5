#!/usr/bin/env bash
# Builds the host and starts it: the Windows program under wine64 by default,
# or the Linux build of the same tree with --native.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--native" ]; then
  scripts/deps.sh --native-only
  cmake --preset native-release >/dev/null
  cmake --build --preset native-release --target quillmere -j "$(nproc)"
  exec build/native-release/app/quillmere
fi
scripts/deps.sh
cmake --preset win64-ship >/dev/null
cmake --build --preset win64-ship --target quillmere -j "$(nproc)"
exec scripts/wine-run build/win64-ship/app/quillmere.exe
