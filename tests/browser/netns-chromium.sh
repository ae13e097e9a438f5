#!/usr/bin/env bash
# Runs a command next to a headless Chromium inside a fresh network
# namespace, so nothing the browser sends can leave the machine.
#
#   tests/browser/netns-chromium.sh [--addr CIDR] [--www DIR] [--port N] -- command [args...]
#
# Inside the namespace: lo is up and also carries CIDR (default
# 198.18.0.1/24, a test address, because ICE gathering skips loopback); a
# static HTTP server serves DIR (default tests/browser/www) on
# http://127.0.0.1:8000/; Chromium listens for DevTools on 127.0.0.1:N
# (default 9222). The command runs with QM_CDP_PORT, QM_PAGE_URL and
# QM_TEST_ADDR set and its exit code becomes the script's. Needs root,
# util-linux unshare, iproute2, python3 and /usr/bin/chromium.
# Exit codes of its own: 77 when something it needs is missing (callers may
# treat that as a skip), 70 when Chromium did not come up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

addr=198.18.0.1/24
www=$here/www
port=9222
while [ $# -gt 0 ]; do
  case "$1" in
    --addr) addr=$2; shift 2 ;;
    --www) www=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "netns-chromium: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--addr CIDR] [--www DIR] [--port N] -- command [args...]" >&2; exit 2; }

if [ -z "${QM_IN_NETNS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "netns-chromium: needs root" >&2; exit 77; }
  for t in unshare ip python3; do
    command -v "$t" >/dev/null || { echo "netns-chromium: $t is missing" >&2; exit 77; }
  done
  [ -x /usr/bin/chromium ] || { echo "netns-chromium: /usr/bin/chromium is missing" >&2; exit 77; }
  unshare -n true 2>/dev/null || { echo "netns-chromium: cannot make a network namespace" >&2; exit 77; }
  exec unshare -n env QM_IN_NETNS=1 "$0" --addr "$addr" --www "$www" --port "$port" -- "$@"
fi

ip link set lo up
ip addr add "$addr" dev lo

udd=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$udd"
}
trap cleanup EXIT

python3 -m http.server 8000 --bind 127.0.0.1 --directory "$www" >"$udd/http.log" 2>&1 &
pids+=($!)

sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
/usr/bin/chromium --headless --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync "${sandbox[@]}" \
  --user-data-dir="$udd/profile" --remote-debugging-port="$port" \
  --allow-loopback-in-peer-connection --use-fake-ui-for-media-stream about:blank \
  >"$udd/chromium.log" 2>&1 &
pids+=($!)

# DevTools answers on its port once the browser is up.
up=
for _ in $(seq 1 200); do
  if python3 - "$port" <<'PY' 2>/dev/null
import sys, urllib.request
urllib.request.urlopen("http://127.0.0.1:%s/json/version" % sys.argv[1], timeout=1).read()
PY
  then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "netns-chromium: Chromium did not open its DevTools port; its log:" >&2
  tail -n 20 "$udd/chromium.log" >&2 || true
  exit 70
fi

export QM_CDP_PORT=$port
export QM_PAGE_URL=http://127.0.0.1:8000/
export QM_TEST_ADDR=${addr%/*}
set +e
"$@"
rc=$?
set -e
exit $rc
