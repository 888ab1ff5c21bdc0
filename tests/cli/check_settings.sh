#!/bin/sh
# Configures lean release trees of the source tree SOURCE_DIR in a scratch directory: with the
# placeholder server-list endpoint and scrambler key CMake warns about each, with real values
# it is silent about them; cpack refuses to package a tree with the default prefix, and one with
# stand-ins for the endpoint or the key (the placeholders, example hosts, addresses of no public
# host, the README's key).
# Usage: check_settings.sh SOURCE_DIR
set -eu
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

configure() {
  rm -rf "$tmp/build"
  cmake -S "$source" -B "$tmp/build" -DQUILLMAR_TESTS=OFF -DQUILLMAR_BENCH=OFF "$@" >"$tmp/out" 2>&1 ||
    { cat "$tmp/out"; exit 1; }
  tr '\n' ' ' <"$tmp/out" | tr -s ' ' >"$tmp/flat"
}
warns() { grep -Fq "QUILLMAR_$1 holds its placeholder value" "$tmp/flat"; }

configure
warns API || { echo "no warning for the placeholder endpoint:"; cat "$tmp/out"; exit 1; }
warns OBF_KEY || { echo "no warning for the placeholder key:"; cat "$tmp/out"; exit 1; }

configure -DQUILLMAR_API=https://api.example.net/api/servers -DQUILLMAR_OBF_KEY=00112233445566778899aabb
if warns API || warns OBF_KEY; then
  echo "warning for real values:"
  cat "$tmp/out"
  exit 1
fi

if cpack --config "$tmp/build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
  echo "cpack made a package for the default prefix:"
  ls "$tmp/package"
  exit 1
fi
grep -q "configure with -DCMAKE_INSTALL_PREFIX=/usr" "$tmp/cpack.log" || { cat "$tmp/cpack.log"; exit 1; }

# The prefix of a package, and stand-ins for the service's settings.
refuses() {
  configure -DCMAKE_INSTALL_PREFIX=/usr "$@"
  if cpack --config "$tmp/build/CPackConfig.cmake" -B "$tmp/package" >"$tmp/cpack.log" 2>&1; then
    echo "cpack made a package with $*:"
    ls "$tmp/package"
    exit 1
  fi
  tr '\n' ' ' <"$tmp/cpack.log" | tr -s ' ' >"$tmp/flat"
  grep -Fq "stand-ins for the service's settings" "$tmp/flat" && grep -Fq "cpack -D CPACK_QUILLMAR_TEST_PACKAGE=ON" "$tmp/flat" ||
    { cat "$tmp/cpack.log"; exit 1; }
}
refuses
refuses -DQUILLMAR_API=https://api.example.net/api/servers -DQUILLMAR_OBF_KEY=00112233445566778899aabb
refuses -DQUILLMAR_API=https://servers.quillmar.test/api/servers -DQUILLMAR_OBF_KEY=00112233445566778899aabb
refuses -DQUILLMAR_API=https://api.quillmar.net/api/servers -DQUILLMAR_OBF_KEY=0123456789ABCDEF01234567
# An endpoint at an address that cannot be the service's, named with the reason (the hosts one by
# one: check_endpoint_hosts.cmake), also written with a trailing dot.
refuses -DQUILLMAR_API=https://127.0.0.1.:8443/api/servers -DQUILLMAR_OBF_KEY=00112233445566778899aabb
grep -Fq "QUILLMAR_API=https://127.0.0.1.:8443/api/servers (a loopback address)" "$tmp/flat" || { cat "$tmp/cpack.log"; exit 1; }
