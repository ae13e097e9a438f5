#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# natively (ASan + UBSan) and the Windows build under wine64.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${QM_JOBS:-$(nproc)}
# Every work tree of the repository shares the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
status=0

step() { echo; echo "== $*"; }

step "layers"
scripts/check-layers.sh || { echo "test: an include goes against the layers"; exit 1; }

step "dependencies"
scripts/deps.sh || { echo "test: installing dependencies failed"; exit 1; }

step "native build (Debug, ASan + UBSan)"
cmake --preset native >/dev/null && cmake --build --preset native -j "$jobs" || { echo "test: native build failed"; exit 1; }

step "win64 build (mingw-w64)"
cmake --preset win64 >/dev/null && cmake --build --preset win64 -j "$jobs" || { echo "test: win64 build failed"; exit 1; }
# The shipped program must build too: no test doors in it.
cmake --preset win64-ship >/dev/null && cmake --build --preset win64-ship -j "$jobs" --target quillmere || { echo "test: shipped build failed"; exit 1; }

step "native tests"
# A failed test gets one more run: the browser tests share the machine's
# cores with everything else, and a rerun still fails a real fault every time.
ctest --preset native -j "$jobs" --repeat until-pass:2 || status=1

step "win64 tests under wine64"
# Some tests open windows or inject input: give wine a display.
if [ -z "${DISPLAY:-}" ]; then
  Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=:99
  trap 'kill $xvfb 2>/dev/null' EXIT
fi
ctest --preset win64 -j 8 --repeat until-pass:2 || status=1

if [ $status -ne 0 ]; then echo "test: some tests failed"; fi
exit $status
