#!/bin/sh
# Runs a test beside a coturn relay on 127.0.0.1: UDP and TCP on 3478, TLS on
# 5349, long-term credentials "quill" / "mere-relay" in the realm
# "relay.test", and a certificate of its own for relay.test and 127.0.0.1.
# The test learns it from QM_TEST_RELAY (the address) and
# QM_TEST_RELAY_CA_PEM (the certificate to trust). Without coturn the test
# runs alone and skips what needs the relay. Meant to run inside a network
# namespace of the test's own (tests/support/netns-run), so the fixed ports
# never meet another run.
case " $* " in *" --gtest_list_tests"*) exec "$@" ;; esac
# Under wine the sockets belong to the wine server, which the parallel test
# programs share and which lives in whichever namespace started it: a relay
# in this namespace may be out of its reach, so the Windows build runs the
# scripted-relay cases only.
for arg in "$@"; do
  case "$arg" in *wine-run) exec "$@" ;; esac
done
command -v turnserver >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1 || exec "$@"
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=relay.test \
  -addext "subjectAltName=DNS:relay.test,IP:127.0.0.1" -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1 || exec "$@"
turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port=3478 --tls-listening-port=5349 \
  --lt-cred-mech --user=quill:mere-relay --realm=relay.test --allow-loopback-peers --no-cli --no-dtls \
  --cert="$dir/cert.pem" --pkey="$dir/key.pem" --min-port=49152 --max-port=49252 \
  --log-file=stdout --simple-log --pidfile="$dir/pid" --no-stun-backward-compatibility >"$dir/log" 2>&1 &
pid=$!
i=0
until ss -ltn 2>/dev/null | grep -q '127.0.0.1:5349' && ss -lun 2>/dev/null | grep -q '127.0.0.1:3478'; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with-coturn: the relay did not start" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.05
done
QM_TEST_RELAY=127.0.0.1
QM_TEST_RELAY_CA_PEM=$(cat "$dir/cert.pem")
export QM_TEST_RELAY QM_TEST_RELAY_CA_PEM
"$@"
rc=$?
exit $rc
