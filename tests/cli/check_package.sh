#!/bin/sh
# Builds the Debian package from this build tree and inspects it with dpkg-deb (never installs it):
# metadata and dependencies, maintainer scripts, the installed files and their modes, and that the
# packaged unit starts the daemon at the path the package puts it.
# Usage: check_package.sh BUILD_DIR INSTALL_PREFIX RUN_DIR VERSION
set -eu
build=$1 prefix=$2 run=$3 version=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
set -- "$tmp"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "cpack made no single .deb:"; ls "$tmp"; exit 1; }
deb=$1
dpkg-deb -I "$deb" >"$tmp/info"
dpkg-deb -c "$deb" >"$tmp/contents"

fail() {
  echo "$*"
  echo "--- dpkg-deb -I"
  cat "$tmp/info"
  echo "--- dpkg-deb -c"
  cat "$tmp/contents"
  exit 1
}
field() { sed -n "s/^ $1: //p" "$tmp/info"; }

[ "$(field Package)" = quillmar-helper ] || fail "package name"
[ "$(field Version)" = "$version" ] || fail "version is not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
depends=$(field Depends)
for p in libcurl4 libutf8proc2 nftables net-tools procps; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$p" || fail "Depends lacks $p"
done
for script in postinst prerm postrm; do
  grep -Eq "[*] +$script +#!/bin/sh" "$tmp/info" || fail "no executable $script"
done

# entry MODE PATH: the archive holds PATH with MODE
entry() {
  awk -v mode="$1" -v path=" .$2" \
    '$1 == mode && substr($0, length($0) - length(path) + 1) == path { found = 1 } END { exit !found }' \
    "$tmp/contents" || fail "no $2 with mode $1"
}
entry -rwxr-xr-x "$prefix/sbin/quillmar-helper"
entry -rwxr-xr-x "$prefix/bin/quillmarctl"
entry -rw-r--r-- "$prefix/lib/systemd/system/quillmar-helper.service"
entry drwx------ "$run/"

dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$prefix/lib/systemd/system/quillmar-helper.service" >"$tmp/unit"
grep -Fqx "ExecStart=\"$prefix/sbin/quillmar-helper\"" "$tmp/unit" || fail "the unit does not start $prefix/sbin/quillmar-helper"
