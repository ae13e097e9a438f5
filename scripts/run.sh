#!/usr/bin/env bash
# Builds the host and shows this screen in a browser, on a machine with
# nothing running: it starts an X server when there is no display (Xvfb), the
# test website on loopback with its viewer page, and the host signed in to
# that website — the Windows program under wine64, or with --native the Linux
# build of the same tree. It prints the one address to open; Ctrl-C stops
# everything it started.
#
#   scripts/run.sh [--native]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=win64
prefix=
[ "${1:-}" = "--native" ] && mode=native
jobs=$(nproc)

if [ "$mode" = native ]; then scripts/deps.sh --native-only; else scripts/deps.sh; fi
export CCACHE_BASEDIR=$root
# The website program is a Linux program in both modes; the host is the test
# build, which can be told to trust the test website's own CA.
cmake --preset native-release >/dev/null
targets=(quillmere-test-site)
[ "$mode" = native ] && targets+=(quillmere)
cmake --build --preset native-release -j "$jobs" --target "${targets[@]}"
if [ "$mode" = win64 ]; then
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j "$jobs" --target quillmere
fi

state=$(mktemp -d /tmp/quillmere-run.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$mode" = win64 ]; then
    # The program has no console, so Ctrl-C never reaches it: its wine
    # server ends it.
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  rm -rf "$state"
  echo "run: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for <seconds> <command...>
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

if [ -z "${DISPLAY:-}" ]; then
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$state/display" || { echo "run: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(cat "$state/display")
  echo "run: started Xvfb on $DISPLAY"
fi

build/native-release/tests/support/quillmere-test-site --ca-out "$state/ca.pem" >"$state/site.log" 2>&1 &
pids+=($!)
wait_for 15 grep -q '^site ' "$state/site.log" || { echo "run: the test website did not start" >&2; cat "$state/site.log" >&2; exit 1; }
site=$(awk '/^site /{print $2; exit}' "$state/site.log")
echo "run: test website at $site"

# A fresh sign-in each run: the website's address changes from run to run.
export VELL_PUBLIC_SITE=$site
export QUILLMERE_TEST_TRUST_ANCHOR=$state/ca.pem
export QUILLMERE_TEST_NO_BROWSER=1
export QUILLMERE_TEST_NOT_ELEVATED=1
# Wine lists connections without their owners: let the page and the door
# take such callers (this browser, curl) for this user's.
export QUILLMERE_TEST_UNTOLD_PEER_IS_SAME_USER=1
# The program keeps its settings and log beside itself: a link to it in this
# run's folder starts it with none, and leaves the build folder clean.
mkdir -p "$state/app"
# The test build takes the OpenH264 library cross-built from Debian's source
# for Cisco's, so the picture needs no download: it goes where the program
# looks for it, in the user's Local AppData.
deps_root=${QM_DEPS_ROOT:-/var/cache/quillmere-deps}
openh264=$(cat "$deps_root/win64.prefix" 2>/dev/null || true)/bin/libopenh264.dll
put_openh264() {  # put_openh264 <Local AppData folder>
  if [ -f "$openh264" ]; then
    mkdir -p "$1/Quillmere" && cp "$openh264" "$1/Quillmere/openh264-2.6.0-win64.dll"
  else
    echo "run: no OpenH264 library at $openh264 (scripts/deps.sh builds it); the host will offer to download Cisco's" >&2
  fi
}
if [ "$mode" = native ]; then
  ln build/native-release/app/quillmere "$state/app/quillmere" 2>/dev/null ||
    cp build/native-release/app/quillmere "$state/app/quillmere"
  put_openh264 "$state/appdata"
  LOCALAPPDATA=$state/appdata "$state/app/quillmere" >"$state/host.log" 2>&1 &
  pids+=($!)
else
  prefix=${QM_WINEPREFIX:-$deps_root/wineprefix}-run
  export QM_WINEPREFIX=$prefix
  # wine gives programs the prefix's own Local AppData; the first run makes it.
  scripts/wine-run cmd /c exit >/dev/null 2>&1 || true
  put_openh264 "$prefix/drive_c/users/$(id -un)/AppData/Local"
  ln build/win64/app/quillmere.exe "$state/app/quillmere.exe" 2>/dev/null ||
    cp build/win64/app/quillmere.exe "$state/app/quillmere.exe"
  scripts/wine-run "$state/app/quillmere.exe" >"$state/host.log" 2>&1 &
  pids+=($!)
fi
page=http://127.0.0.1:18740
wait_for 120 curl -sf "$page/" || { echo "run: the host's page did not come up; its output:" >&2; cat "$state/host.log" "$state/app/quillmere.log" >&2; exit 1; }

# Sign in through the host's own page, as a person would; the test website
# takes any account.
key=$(curl -sf "$page/" | sed -n 's/.*name="k" value="\([^"]*\)".*/\1/p' | head -n 1)
curl -sf -o /dev/null -H "Origin: $page" -H "Sec-Fetch-Site: same-origin" \
  --data-urlencode "k=$key" --data-urlencode "email=person@example.test" \
  --data-urlencode "password=a-test-password" "$page/enroll" ||
  echo "run: signing in through the page failed; sign in at $page" >&2
# A new install asks before a viewer connects, in a window on the host's
# screen; here the screen is only seen through the viewer, so the question
# is turned off (the page's switch turns it on again).
if curl -sf "$page/" | grep -q "Ask before a viewer connects: On"; then
  curl -sf -o /dev/null -H "Origin: $page" -H "Sec-Fetch-Site: same-origin" --data-urlencode "k=$key" "$page/ask" || true
fi

wait_for 120 grep -q '^viewer ' "$state/site.log" || { echo "run: the host did not reach the website; its output:" >&2; cat "$state/host.log" "$state/app/quillmere.log" >&2; exit 1; }
viewer=$(awk '/^viewer /{print $2; exit}' "$state/site.log")
echo
echo "Open this address in a browser on this computer to see and use the screen ($DISPLAY):"
echo "    $viewer"
echo "Each opening (a reload too) connects afresh."
# Chromium refuses to start as root unless its sandbox is turned off.
[ "$(id -u)" = 0 ] && echo "As root, start Chromium with:  chromium --no-sandbox $viewer"
echo "The host's page: $page  —  Ctrl-C stops everything."
tail -n +1 -F "$state/app/quillmere.log" 2>/dev/null &
pids+=($!)
wait "${pids[0]}"
