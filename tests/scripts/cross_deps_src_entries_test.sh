#!/usr/bin/env bash
# The cross-build script's deb-src entries come from the apt configuration it
# is pointed at, in both of apt's forms, and from nowhere else; with no entry
# to take them from it stops and says why.
set -uo pipefail
script=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

mkdir -p "$t/etc/sources.list.d"
cat >"$t/etc/sources.list" <<'X'
# a comment
deb http://ftp.example.org/debian bookworm main contrib
  deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://security.example.org/debian-security bookworm-security main
#deb http://old.example.org/debian bullseye main
X
echo "deb https://extra.example.org/apt stable main" >"$t/etc/sources.list.d/extra.list"
echo "deb https://off.example.org/apt stable main" >"$t/etc/sources.list.d/off.list.disabled"
cat >"$t/etc/sources.list.d/mixed.sources" <<'X'
types: deb
URIs: http://a.example.org/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 abc
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
Enabled: no
URIs: http://disabled.example.org/debian
Suites: bookworm

Types: deb-src
URIs: http://src-only.example.org/debian
Suites: bookworm

Types: deb
URIs: http://b.example.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
X

bash "$script" --write-src-entries "$t/etc" "$t/out" >"$t/log" 2>&1 || fail "a configuration with entries was refused: $(cat "$t/log")"
cat >"$t/want.list" <<'X'
deb-src http://ftp.example.org/debian bookworm main contrib
deb-src [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://security.example.org/debian-security bookworm-security main
deb-src https://extra.example.org/apt stable main
X
cat >"$t/want.sources" <<'X'
Types: deb-src
URIs: http://a.example.org/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 abc
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://b.example.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
X
for f in list sources; do
  if [ -f "$t/out/quillmere-src.$f" ]; then
    diff -u "$t/want.$f" "$t/out/quillmere-src.$f" || fail "the .$f entries differ from the configuration's own"
  else
    fail "no quillmere-src.$f was written"
  fi
done

# apt reads what was written (no download: it only prints what it would fetch).
if command -v apt-get >/dev/null; then
  mkdir -p "$t/lists/partial"
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$t/out" \
    -o Dir::State::Lists="$t/lists" --print-uris update >"$t/uris" 2>&1 || fail "apt could not read the entries: $(cat "$t/uris")"
  for u in ftp.example.org/debian/dists/bookworm/main/source security.example.org/debian-security/dists/bookworm-security/main/source \
    extra.example.org/apt/dists/stable/main/source a.example.org/debian/dists/bookworm/main/source \
    b.example.org/debian/dists/bookworm-updates/non-free-firmware/source; do
    grep -q "$u" "$t/uris" || fail "apt does not fetch $u"
  done
fi

# Only one of the two forms: only its file is written.
mkdir -p "$t/one/sources.list.d"
echo "deb http://only.example.org/debian bookworm main" >"$t/one/sources.list"
bash "$script" --write-src-entries "$t/one" "$t/out-one" >"$t/log" 2>&1 || fail "a one-line configuration was refused"
[ "$(cat "$t/out-one/quillmere-src.list" 2>/dev/null)" = "deb-src http://only.example.org/debian bookworm main" ] \
  || fail "the one-line entry was not taken as it stands"
[ -e "$t/out-one/quillmere-src.sources" ] && fail "a .sources file was written with no stanza to take"

# Nothing to take entries from: a clear stop, no file, and no archive of the
# script's own.
for kind in empty comments disabled; do
  d=$t/$kind
  mkdir -p "$d/sources.list.d"
  case $kind in
    comments) printf '# deb http://x.example.org/debian bookworm main\n' >"$d/sources.list" ;;
    disabled) printf 'Types: deb\nEnabled: no\nURIs: http://x.example.org/debian\nSuites: bookworm\n' >"$d/sources.list.d/x.sources" ;;
  esac
  if bash "$script" --write-src-entries "$d" "$t/out-$kind" >"$t/log" 2>&1; then
    fail "$kind: a configuration without entries was accepted"
  fi
  grep -q 'no "deb" entry' "$t/log" || fail "$kind: no clear message: $(cat "$t/log")"
  [ -e "$t/out-$kind" ] && fail "$kind: something was written"
done

# No archive address of the script's own in what any configuration gave.
if grep -rhoE 'https?://[^ ]+' "$t"/out* | grep -vE 'example\.org' | grep -q .; then
  fail "an address that is in no configuration was written"
fi

[ $failed -eq 0 ] && echo "cross-deps source entries: all checks passed"
exit $failed
