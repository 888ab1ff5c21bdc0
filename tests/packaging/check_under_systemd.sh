#!/usr/bin/env bash
# The Debian package under a real systemd: boots a minimal Debian 12 (scripts/nspawn-root) under
# systemd-nspawn, without network but loopback, with the stand-in engine as the engine and a
# local HTTPS server list under the build's placeholder endpoint, and runs in_container.sh there,
# which installs the package and drives the unit through systemd, and reboots the container once
# on the way. The container's root is a copy of the shared one, removed when the check ends;
# nothing is registered with a machine manager.
# Usage: check_under_systemd.sh BUILD_DIR INSTALL_PREFIX STANDIN_ENGINE
set -euo pipefail
build=$1 prefix=$2 engine=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd -P)
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
[ "$prefix" = /usr ] || { echo "cpack refuses the prefix $prefix; configure with -DCMAKE_INSTALL_PREFIX=/usr"; exit 77; }
for tool in systemd-nspawn debootstrap cpack openssl; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
start=$(date +%s)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
check=$tmp/check
mkdir -p "$check/service"

# The upgrade: the same files under the next package release, made as the README says.
for release in 1 2; do
  cpack --config "$build/CPackConfig.cmake" -B "$tmp/cpack$release" -D CPACK_QUILLMAR_TEST_PACKAGE=ON \
    -D CPACK_DEBIAN_PACKAGE_RELEASE=$release >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
  cp "$tmp/cpack$release"/*.deb "$check/v$release.deb"
done
[ "$(dpkg-deb -f "$check/v2.deb" Version)" = "$(dpkg-deb -f "$check/v1.deb" Version | sed 's/-1$/-2/')" ] ||
  { echo "cpack -D CPACK_DEBIAN_PACKAGE_RELEASE=2 made $(dpkg-deb -f "$check/v2.deb" Version)"; exit 1; }

# The package's own dependencies are in the root, so that apt installs it without network.
# shellcheck source=tests/packaging/checks_root.sh
. "$here/checks_root.sh"
root=$(checks_root "$source_dir" "$build")
# shellcheck disable=SC2046
root_holds "$root" $(dpkg-deb -f "$check/v1.deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ |].*//' | grep -v '^$')

install -m 755 "$engine" "$check/sing-box"
cp "$source_dir/tests/support/https_fixture.py" "$here/in_container.sh" "$check/"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -days 1 -subj "/CN=Quillmar check CA" \
  -keyout "$tmp/ca.key" -out "$check/ca.crt" 2>/dev/null
openssl req -x509 -CA "$check/ca.crt" -CAkey "$tmp/ca.key" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
  -days 1 -subj "/CN=api.quillmar.example" -addext subjectAltName=DNS:api.quillmar.example \
  -keyout "$check/service/key.pem" -out "$check/service/cert.pem" 2>/dev/null
cat >"$check/quillmar-check.service" <<'UNIT'
[Unit]
Description=Drives quillmar-helper through systemd
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /check/in_container.sh
StandardOutput=append:/check/output
StandardError=inherit
ExecStopPost=/bin/sh -c 'if rm /check/reboot-now 2>/dev/null; then exec systemctl reboot --no-block; fi; exec systemctl poweroff --no-block'
UNIT

# The container ends when the check does (it powers off, or reboots once: the root is booted
# again), or when this script stops it: asked to halt first, then killed. Never more than 7
# minutes in all.
container=""
stop_container() {
  [ -n "$container" ] || return 0
  kill -TERM "$container" 2>/dev/null || true
  for _ in $(seq 300); do
    kill -0 "$container" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  container=""
}
trap 'stop_container; rm -rf "$tmp"' EXIT
cp -a --reflink=auto "$root" "$tmp/root"
booted=$(date +%s)
# Should this script be killed, nspawn is asked to halt the container all the same.
# Named after this tree, as scripts/leftovers looks for it.
machine=quillmar-check-$(printf %s "$source_dir" | sha256sum | cut -c1-8)-$$
status=timeout
left=4200
# The console's getty, which nothing here uses, is masked: on a second boot it was seen left half
# started, holding the descriptors of systemd (the control port's socket among them).
for boot in 1 2; do
  setpriv --pdeathsig TERM systemd-nspawn --quiet --boot --directory="$tmp/root" --machine="$machine" \
    --private-network --register=no --keep-unit \
    --bind=/dev/net/tun --bind="$check:/check" \
    --bind-ro="$check/quillmar-check.service:/etc/systemd/system/quillmar-check.service" \
    -- systemd.wants=quillmar-check.service systemd.mask=console-getty.service >>"$tmp/console" 2>&1 </dev/null &
  container=$!
  while [ $left -gt 0 ] && kill -0 "$container" 2>/dev/null; do
    left=$((left - 1))
    sleep 0.1
  done
  kill -0 "$container" 2>/dev/null || status=""
  stop_container
  [ -z "$status" ] && [ $boot = 1 ] && [ -e "$check/rebooted" ] || break
done
cat "$check/output" 2>/dev/null || true
if [ "$(cat "$check/result" 2>/dev/null)" != passed ]; then
  echo "--- console (${status:+timed out})"
  tail -n 40 "$tmp/console"
  exit 1
fi
echo "root ready after $((booted - start)) s, container run $(($(date +%s) - booted)) s"
