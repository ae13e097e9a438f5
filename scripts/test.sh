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

# Every sanitizer report of a test run is kept in a folder of its own, from
# the test programs and from whatever they start (the host, the website),
# whose output a test may never show. A report fails CI whatever the rerun
# says: a use-after-free that strikes once in two runs is a fault, not a race.
reports_root=$(mktemp -d)
trap 'rm -rf "$reports_root"' EXIT
sanitizer_failed=()
sanitize_into() {
  local dir=$1
  mkdir -p "$dir"
  # log_exe_name puts the program's name into the report's file name.
  export ASAN_OPTIONS="log_path=$dir/report:log_exe_name=1:halt_on_error=1:detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="log_path=$dir/report:log_exe_name=1:halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="log_path=$dir/report:log_exe_name=1"
}
# Names the programs that wrote a report into `dir` and prints the reports;
# returns 1 when there was one.
check_reports() {
  local preset=$1 run=$2 dir=$3 f found=1
  for f in "$dir"/report.*; do
    [ -s "$f" ] || continue
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: (AddressSanitizer|ThreadSanitizer)' "$f"; then
      found=0
      local prog
      prog=$(basename "$f" | sed -E 's/^report\.//; s/\.[0-9]+$//')
      sanitizer_failed+=("$preset ($run run): $prog")
      echo "test: a sanitizer report from $prog in the $run run of $preset:"
      sed 's/^/  | /' "$f" | head -n 80
    fi
  done
  # A program started with an environment of its own writes its report to
  # its standard error; a test that shows that output leaves it in ctest's log.
  local log=$4
  if [ -s "$log" ] && grep -qE '^(==[0-9]+==)?ERROR: (AddressSanitizer|LeakSanitizer)|:[0-9]+:[0-9]+: runtime error:' "$log"; then
    found=0
    sanitizer_failed+=("$preset ($run run): in the tests' output")
    echo "test: the $run run of $preset shows a sanitizer report in its output:"
    grep -nE -A12 '^(==[0-9]+==)?ERROR: (AddressSanitizer|LeakSanitizer)|:[0-9]+:[0-9]+: runtime error:' "$log" | head -n 80 | sed 's/^/  | /'
  fi
  [ $found -ne 0 ]
}

# Runs one test preset; a test that fails gets one more run (the browser
# tests share the machine's cores with everything else), but every test that
# passed only on its second run is named, and named again at the end, so a
# race stays in view instead of hiding behind the rerun. QM_TEST_MATCH (a
# ctest regular expression) runs only the tests it names.
rerun_passed=()
run_tests() {
  local preset=$1 build=$2 jobs=$3
  local failed_log="$build/Testing/Temporary/LastTestsFailed.log"
  local select=()
  [ -n "${QM_TEST_MATCH:-}" ] && select=(-R "$QM_TEST_MATCH")
  rm -f "$failed_log"
  local rc=0
  sanitize_into "$reports_root/$preset-first"
  ctest --preset "$preset" -j "$jobs" "${select[@]}" || rc=1
  check_reports "$preset" first "$reports_root/$preset-first" "$build/Testing/Temporary/LastTest.log" || rc=2
  [ $rc -eq 0 ] && return 0
  [ -s "$failed_log" ] || return 1  # failed before any test ran
  local first
  first=$(cut -d: -f2- "$failed_log")
  echo "test: running once more what failed in $preset:"
  echo "$first" | sed 's/^/  /'
  # --rerun-failed reads the list the first run left, and leaves the list of
  # what failed again.
  local again=0
  sanitize_into "$reports_root/$preset-again"
  ctest --preset "$preset" -j "$jobs" --rerun-failed || again=1
  check_reports "$preset" second "$reports_root/$preset-again" "$build/Testing/Temporary/LastTest.log" || again=2
  local still=""
  [ $again -eq 1 ] && [ -s "$failed_log" ] && still=$(cut -d: -f2- "$failed_log")
  local t
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    if [ $again -ne 2 ] && ! grep -qxF -- "$t" <<<"$still"; then
      rerun_passed+=("$preset: $t")
      if [ $rc -eq 2 ]; then
        echo "test: $t failed once and passed when run again (a race, or the sanitizer report above)"
      else
        echo "test: $t failed once and passed when run again (a race to look into)"
      fi
    fi
  done <<<"$first"
  # A report in either run fails the preset.
  [ $rc -eq 2 ] && return 1
  [ $again -ne 0 ] && return 1
  return 0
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

step "wine prefixes"
# The whole-program tests run the Windows build from the native suite, each
# in a prefix of its own. A first boot of a prefix takes a minute on a busy
# machine; made here, it is not cut short by a test's deadline.
deps_root=${QM_DEPS_ROOT:-/var/cache/quillmere-deps}
for suffix in "" -e2e -stranger-forged -stranger-messages -stranger-cut -stranger-cut-answers -stranger-cut-media -stranger-flood \
  -comeback -comeback-end -clock -tools -toolprobe; do
  QM_WINEPREFIX="${QM_WINEPREFIX:-$deps_root/wineprefix}$suffix" scripts/wine-run cmd.exe /c exit 0 </dev/null \
    || echo "test: the wine prefix${suffix:+ $suffix} could not be made"
done

step "native tests"
run_tests native build/native "$jobs" || status=1

step "win64 tests under wine64"
# Some tests open windows or inject input: give wine a display.
# Xvfb takes the first free display number: a fixed one may be another X
# server's (abstract sockets are shared by every root on the machine).
if [ -z "${DISPLAY:-}" ]; then
  xvfb_dir=$(mktemp -d)
  # -noreset: an X server resets when its last client leaves, and a wine
  # process that connects in that moment loses its display.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$xvfb_dir/display" >"$xvfb_dir/log" 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; rm -rf "$xvfb_dir" "$reports_root"' EXIT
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

if [ ${#sanitizer_failed[@]} -ne 0 ]; then
  echo
  echo "test: sanitizer reports (these fail CI even when a rerun passed):"
  printf '  %s\n' "${sanitizer_failed[@]}"
  status=1
fi

if [ ${#rerun_passed[@]} -ne 0 ]; then
  echo
  echo "test: these tests passed only when run a second time:"
  printf '  %s\n' "${rerun_passed[@]}"
fi

if [ $status -ne 0 ]; then echo "test: some tests failed"; fi
exit $status
