#!/bin/sh
# Runs a test with its wall clock under libfaketime, steered by the test
# through the file named in FAKETIME_TIMESTAMP_FILE (an offset such as "+1h",
# read afresh at every call), while the monotonic clock is left alone. Without
# libfaketime the test runs as it is and skips.
case " $* " in *" --gtest_list_tests"*) exec "$@" ;; esac
lib=
for l in /usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1; do
  [ -e "$l" ] && lib=$l && break
done
[ -n "$lib" ] || exec "$@"
file=$(mktemp)
trap 'rm -f "$file"' EXIT INT TERM
echo "+0" >"$file"
# The sanitizer runtime wants to come first among the loaded libraries;
# libfaketime only has to come before the C library.
FAKETIME_TIMESTAMP_FILE=$file FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=$lib \
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "$@"
