#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
# natively (ASan + UBSan) and the Windows build under wine64.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${QM_JOBS:-$(nproc)}
# Every work tree of the repository shares the compiler cache: paths are
# taken relative to the tree, and the build folder is not hashed (the debug
# build's -g would otherwise put it into every object's key).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
status=0

step() { echo; echo "== $*"; }

# Runs one test preset; a test that fails gets one more run (the browser
# tests share the machine's cores with everything else), but every test that
# passed only on its second run is named, and named again at the end, so a
# race stays in view instead of hiding behind the rerun.
rerun_passed=()
run_tests() {
  local preset=$1 build=$2 jobs=$3
  local failed_log="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  ctest --preset "$preset" -j "$jobs" && return 0
  [ -s "$failed_log" ] || return 1  # failed before any test ran
  local first
  first=$(cut -d: -f2- "$failed_log")
  echo "test: running once more what failed in $preset:"
  echo "$first" | sed 's/^/  /'
  # --rerun-failed reads the list the first run left, and leaves the list of
  # what failed again.
  local rc=0
  ctest --preset "$preset" -j "$jobs" --rerun-failed || rc=1
  local still=""
  [ $rc -ne 0 ] && [ -s "$failed_log" ] && still=$(cut -d: -f2- "$failed_log")
  local t
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    if ! grep -qxF -- "$t" <<<"$still"; then
      rerun_passed+=("$preset: $t")
      echo "test: $t failed once and passed when run again (a race to look into)"
    fi
  done <<<"$first"
  return $rc
}

# Dependencies first: on a fresh machine the layer check's python3 comes
# from them too.
step "dependencies"
scripts/deps.sh || { echo "test: installing dependencies failed"; exit 1; }

step "layers"
scripts/check-layers.sh || { echo "test: an include goes against the layers"; exit 1; }

step "native build (Debug, ASan + UBSan)"
cmake --preset native >/dev/null && cmake --build --preset native -j "$jobs" || { echo "test: native build failed"; exit 1; }

step "win64 build (mingw-w64)"
cmake --preset win64 >/dev/null && cmake --build --preset win64 -j "$jobs" || { echo "test: win64 build failed"; exit 1; }
# The shipped program must build too: no test doors in it.
cmake --preset win64-ship >/dev/null && cmake --build --preset win64-ship -j "$jobs" --target quillmere || { echo "test: shipped build failed"; exit 1; }

step "native tests"
run_tests native build/native "$jobs" || status=1

step "win64 tests under wine64"
# Some tests open windows or inject input: give wine a display.
# Xvfb takes the first free display number: a fixed one may be another X
# server's (abstract sockets are shared by every root on the machine).
if [ -z "${DISPLAY:-}" ]; then
  xvfb_dir=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$xvfb_dir/display" >"$xvfb_dir/log" 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -rf "$xvfb_dir"' EXIT
  for _ in $(seq 1 100); do
    [ -s "$xvfb_dir/display" ] && break
    sleep 0.1
  done
  if [ -s "$xvfb_dir/display" ]; then
    export DISPLAY=:$(cat "$xvfb_dir/display")
  else
    echo "test: Xvfb did not start:"
    cat "$xvfb_dir/log"
    status=1
  fi
fi
run_tests win64 build/win64 8 || status=1

if [ ${#rerun_passed[@]} -ne 0 ]; then
  echo
  echo "test: these tests passed only when run a second time:"
  printf '  %s\n' "${rerun_passed[@]}"
fi

if [ $status -ne 0 ]; then echo "test: some tests failed"; fi
exit $status
