#!/usr/bin/env bash
# Cross-builds the compiled libraries of the Windows x86-64 build from
# Debian's own source packages, with Debian's posix-threads mingw-w64:
#   static: openssl (libssl, libcrypto), libsrtp2 (OpenSSL crypto, so AES-GCM),
#           usrsctp, opus, bzip2 (libbz2), googletest (gtest, gmock, *_main)
#   DLL:    openh264 (bin/libopenh264.dll + include/wels; loaded at run time)
# into ${QM_DEPS_ROOT:-/var/cache/quillmere-deps}/win64-<key>/ with include/,
# lib/, bin/ and header-only/ (boost and nlohmann links, so the cross
# compiler never sees /usr/include). <key> hashes the source versions, the
# compiler version, this script and scripts/patches/. The prefix path is
# written to <root>/win64.prefix, where cmake/mingw-w64.cmake reads it.
# A complete prefix (stamp file) makes a rerun a no-op. Logs: <prefix>/logs/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${QM_DEPS_ROOT:-/var/cache/quillmere-deps}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix
AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip
jobs=${QM_JOBS:-$(nproc)}
# Source package names (openssl bzip2 ... are also their binary names, but
# usrsctp's source package is libusrsctp).
pkgs=(openssl libsrtp2 libusrsctp opus bzip2 googletest openh264)

log() { printf 'cross-deps: %s\n' "$*"; }
die() { printf 'cross-deps: %s\n' "$*" >&2; exit 1; }

have_deb_src() { # <apt etc dir>
  local etc=$1
  grep -Eqis '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    "$etc/sources.list" "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources
}

# Writes a deb-src entry for every package entry of the apt configuration in
# <etc>, in the form it was found in: one-line "deb" entries of sources.list
# and sources.list.d/*.list into <out>/quillmere-src.list, deb822 stanzas of
# sources.list.d/*.sources whose Types name "deb" into
# <out>/quillmere-src.sources. Only the machine's own archives are ever
# named; fails when its configuration has no package entry at all.
write_src_entries() { # <apt etc dir> <out dir>
  local etc=$1 out=$2 f
  local lists=() stanzas=()
  [ -f "$etc/sources.list" ] && lists+=("$etc/sources.list")
  for f in "$etc"/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in "$etc"/sources.list.d/*.sources; do [ -f "$f" ] && stanzas+=("$f"); done
  local one="" multi=""
  if [ ${#lists[@]} -gt 0 ]; then
    one=$(sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "${lists[@]}")
  fi
  if [ ${#stanzas[@]} -gt 0 ]; then
    # One stanza at a time (blank lines end one): kept as it stands with its
    # Types field made "deb-src", when that field names "deb" and the stanza
    # is not switched off. Field names are case-insensitive.
    multi=$(awk '
      function flush() {
        if (n > 0 && deb && !off) {
          if (printed) print ""
          for (i = 1; i <= n; i++) print (i == tline ? "Types: deb-src" : line[i])
          printed = 1
        }
        n = 0; deb = 0; off = 0; tline = 0; intypes = 0
      }
      FNR == 1 { flush() }
      /^[[:space:]]*$/ { flush(); next }
      {
        if (intypes && $0 ~ /^[[:space:]]/) { words = words " " $0; cont = 1 } else cont = 0
        if (!cont) intypes = 0
        lower = tolower($0)
        if (!cont && lower ~ /^types:/) { intypes = 1; words = substr($0, 7); tline = n + 1 }
        if (!cont && lower ~ /^enabled:[[:space:]]*no[[:space:]]*$/) off = 1
        if (intypes) {
          m = split(words, w, /[[:space:]]+/)
          for (j = 1; j <= m; j++) if (w[j] == "deb") deb = 1
        }
        if (cont && intypes) next
        line[++n] = $0
      }
      END { flush() }' "${stanzas[@]}")
  fi
  if [ -z "$one" ] && [ -z "$multi" ]; then
    printf 'cross-deps: the apt configuration in %s has no "deb" entry to take source entries from;\n' "$etc" >&2
    printf 'cross-deps: add deb-src entries for your Debian archive (sources.list or sources.list.d/*.sources) and run again\n' >&2
    return 1
  fi
  mkdir -p "$out"
  if [ -n "$one" ]; then printf '%s\n' "$one" >"$out/quillmere-src.list"; fi
  if [ -n "$multi" ]; then printf '%s\n' "$multi" >"$out/quillmere-src.sources"; fi
  return 0
}

# For a check of the entries on a configuration of one's own, without
# touching the machine's: --write-src-entries <apt etc dir> <out dir>.
if [ "${1:-}" = --write-src-entries ]; then
  [ $# -eq 3 ] || die "usage: $0 --write-src-entries <apt etc dir> <out dir>"
  write_src_entries "$2" "$3"
  exit
fi

for t in "$CC" "$CXX" "$AR" cmake ninja make nasm perl dpkg-source; do
  command -v "$t" >/dev/null || die "missing $t (run scripts/deps.sh)"
done
mkdir -p "$root"

ensure_sources() {
  local updated=0 p
  if ! have_deb_src /etc/apt; then
    log "adding deb-src entries beside this machine's own apt entries"
    write_src_entries /etc/apt /etc/apt/sources.list.d || exit 1
    apt-get update -qq
    updated=1
  fi
  for p in "${pkgs[@]}"; do
    if [ -z "$(src_versions "$p")" ]; then
      [ $updated = 1 ] && die "apt knows no source package $p"
      apt-get update -qq
      updated=1
      [ -n "$(src_versions "$p")" ] || die "apt knows no source package $p"
    fi
  done
}

# Every version apt lists for a source package, newest first.
src_versions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' |
    sort -u | sort -r --version-sort
}

ensure_sources

key_input() {
  local p
  for p in "${pkgs[@]}"; do echo "$p $(src_versions "$p" | tr '\n' ' ')"; done
  "$CC" -dumpfullversion
  "$CXX" -dumpfullversion
  cat "$here/cross-deps.sh"
  if [ -d "$here/patches" ]; then
    find "$here/patches" -type f | LC_ALL=C sort | xargs -r cat
  fi
}
key=$(key_input | sha256sum | cut -c1-12)
prefix=$root/win64-$key
stamp=$prefix/.complete

finish() {
  printf '%s\n' "$prefix" >"$root/win64.prefix.tmp"
  mv -f "$root/win64.prefix.tmp" "$root/win64.prefix"
}

if [ -f "$stamp" ]; then
  finish
  log "up to date: $prefix"
  exit 0
fi

# One build at a time; a second caller waits and then finds the stamp.
exec 9>"$root/.cross-deps.lock"
flock 9
if [ -f "$stamp" ]; then
  finish
  log "up to date: $prefix"
  exit 0
fi

start=$SECONDS
work=$root/build-$key
# Built in place (paths baked into .pc files stay right); the stamp written
# last is what marks the prefix usable.
stage=$prefix
rm -rf "$work" "$stage"
mkdir -p "$work/logs" "$stage"/{include,lib,bin}
logs=$work/logs

# Downloads and unpacks one source package into $work/<pkg>/src. A mirror can
# list a version whose files are gone, so older listed versions are tried.
fetch() {
  local p=$1 v d=$work/$1
  mkdir -p "$d"
  for v in $(src_versions "$p"); do
    rm -rf "$d/dl" && mkdir -p "$d/dl"
    if (cd "$d/dl" && apt-get source -qq "$p=$v") >>"$logs/$p.fetch.log" 2>&1; then
      local s
      s=$(find "$d/dl" -mindepth 1 -maxdepth 1 -type d | head -n1)
      [ -n "$s" ] || continue
      mv "$s" "$d/src"
      echo "$v" >"$d/version"
      if [ -d "$here/patches/$p" ]; then
        local f
        for f in $(find "$here/patches/$p" -name '*.patch' | LC_ALL=C sort); do
          patch -d "$d/src" -p1 --forward --batch <"$f" >>"$logs/$p.fetch.log" 2>&1 || {
            echo "patch $f failed" >>"$logs/$p.fetch.log"; return 1; }
        done
      fi
      rm -rf "$d/dl"
      return 0
    fi
  done
  return 1
}

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $stage)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_build() { # <srcdir> <builddir> <cmake args...>
  local s=$1 b=$2
  shift 2
  cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$b" -j "$jobs"
  cmake --install "$b"
}

build_openssl() {
  cd "$work/openssl/src"
  # CC is prefixed by --cross-compile-prefix, so it names the posix variant.
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix=$host- --prefix="$stage" --libdir=lib \
    --openssldir='C:/Program Files/Common Files/SSL'
  make -j "$jobs" build_libs
  make install_dev
}

build_libsrtp2() {
  cmake_build "$work/libsrtp2/src" "$work/libsrtp2/b" \
    -DENABLE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF
}

build_libusrsctp() {
  cmake_build "$work/libusrsctp/src" "$work/libusrsctp/b" \
    -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF -Dsctp_werror=OFF \
    -Dsctp_build_fuzzer=OFF
}

build_opus() {
  # 1.3.1's CMake files are incomplete in the release tarball: autotools.
  # Stack protector and _FORTIFY_SOURCE would need libssp on mingw; a
  # _FORTIFY_SOURCE already defined (as 0) keeps configure from adding =2.
  cd "$work/opus/src"
  ./configure --host=$host --prefix="$stage" --enable-static --disable-shared \
    --disable-doc --disable-extra-programs --disable-stack-protector \
    CFLAGS="-O2" CPPFLAGS="-D_FORTIFY_SOURCE=0"
  make -j "$jobs"
  make install
}

build_bzip2() {
  cd "$work/bzip2/src"
  local f objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$CC" -O2 -Wall -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o" &
    objs+=("$f.o")
  done
  wait
  rm -f libbz2.a
  "$AR" rcs libbz2.a "${objs[@]}"
  install -m 644 libbz2.a "$stage/lib/"
  install -m 644 bzlib.h "$stage/include/"
}

build_googletest() {
  cmake_build "$work/googletest/src" "$work/googletest/b" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgmock_build_tests=OFF
}

build_openh264() {
  cd "$work/openh264/src"
  # A self-contained DLL: no libstdc++/libgcc/winpthread DLLs beside it.
  # With its assembly (nasm), as Cisco's published build has: without it the
  # encoder takes about twice as long per picture.
  make -j "$jobs" OS=mingw_nt ARCH=x86_64 USE_ASM=Yes USE_STACK_PROTECTOR=No \
    CC="$CC" CXX="$CXX" AR="$AR" STRIP="$STRIP" PREFIX="$stage" \
    LDFLAGS="-static -static-libgcc -static-libstdc++" libopenh264.dll
  "$STRIP" --strip-unneeded libopenh264.dll
  install -m 755 libopenh264.dll "$stage/bin/"
  make OS=mingw_nt ARCH=x86_64 PREFIX="$stage" install-headers
}

# Runs build_<pkg> with its output in a log; prints one line for it. The
# subshell runs in the background so that errexit holds inside it (it would
# not as the condition of an if).
build() {
  local p=$1 t0=$SECONDS
  (set -e; "build_$p") >"$logs/$p.log" 2>&1 </dev/null &
  if wait $!; then
    log "$p $(cat "$work/$p/version") built in $((SECONDS - t0)) s"
  else
    log "$p FAILED after $((SECONDS - t0)) s" >&2
    touch "$work/$p/failed"
    return 1
  fi
}

declare -A fetch_pid
for p in "${pkgs[@]}"; do
  fetch "$p" &
  fetch_pid[$p]=$!
done
ok=1
for p in "${pkgs[@]}"; do
  wait "${fetch_pid[$p]}" || { log "fetching $p failed, see $logs/$p.fetch.log" >&2; ok=0; }
done
[ $ok = 1 ] || die "could not fetch the sources (work dir $work)"
log "sources unpacked in $((SECONDS - start)) s"

# libsrtp2 needs OpenSSL's headers and libraries; the rest build alongside,
# niced, as openssl then libsrtp2 is the longest chain.
pids=()
(build openssl && build libsrtp2) &
pids+=($!)
for p in libusrsctp opus bzip2 googletest openh264; do
  (renice -n 10 -p $BASHPID >/dev/null; build "$p") &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || ok=0
done
if [ $ok = 0 ]; then
  for p in "${pkgs[@]}"; do
    [ -f "$work/$p/failed" ] || continue
    echo "---- last lines of $logs/$p.log" >&2
    tail -n 25 "$logs/$p.log" >&2
  done
  die "a library failed to build (work dir $work kept)"
fi

for f in lib/libssl.a lib/libcrypto.a lib/libsrtp2.a lib/libusrsctp.a lib/libopus.a \
  lib/libbz2.a lib/libgtest.a lib/libgmock.a lib/libgtest_main.a lib/libgmock_main.a \
  bin/libopenh264.dll include/openssl/evp.h include/srtp2/srtp.h include/usrsctp.h \
  include/opus/opus.h include/bzlib.h include/gtest/gtest.h include/gmock/gmock.h \
  include/wels/codec_api.h; do
  [ -e "$stage/$f" ] || die "missing $f after the build (work dir $work kept)"
done

# mingw has no libssp by default: a library built with _FORTIFY_SOURCE or a
# stack protector would only fail later, at the project's link.
if "$host-nm" -u "$stage"/lib/*.a 2>/dev/null | grep -Eq '__[a-z]+_chk|__stack_chk'; then
  die "a library needs libssp (_FORTIFY_SOURCE or stack protector left on)"
fi

mkdir -p "$stage/header-only"
ln -sfn /usr/include/boost "$stage/header-only/boost"
ln -sfn /usr/include/nlohmann "$stage/header-only/nlohmann"
[ -d /usr/include/boost ] || log "warning: /usr/include/boost is missing (libboost1.81-dev)" >&2
[ -d /usr/include/nlohmann ] || log "warning: /usr/include/nlohmann is missing (nlohmann-json3-dev)" >&2

for p in "${pkgs[@]}"; do echo "$p $(cat "$work/$p/version")"; done >"$stage/versions"
mv "$logs" "$stage/logs"
rm -rf "$work"
# What earlier failed runs left: work dirs and prefixes never stamped. Complete
# older prefixes stay, as build dirs configured earlier may still use them.
rm -rf "$root"/build-*
for d in "$root"/win64-*/; do
  [ "${d%/}" = "$prefix" ] || [ -f "$d.complete" ] || rm -rf "${d%/}"
done
date -u +%FT%TZ >"$stamp"
finish
log "done in $((SECONDS - start)) s: $prefix"
