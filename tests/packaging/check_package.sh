#!/bin/sh
# Builds the Debian package from this build tree and inspects it with dpkg-deb, readelf and
# lintian (never installs it): metadata and dependencies, maintainer scripts, the installed files
# and their modes, that the packaged unit starts the daemon at the path the package puts it, that
# both programs are hardened as Debian's own packages are, and what lintian says. A test tree has
# the placeholder endpoint and key, which cpack refuses unless told that the package is a test's.
# FORTIFY says whether the tree was built with fortified functions ("fortified"), which sanitizer
# and Debug builds are not.
# Usage: check_package.sh BUILD_DIR INSTALL_PREFIX RUN_DIR VERSION FORTIFY
set -eu
build=$1 prefix=$2 run=$3 version=$4 fortify=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ "$prefix" != /usr ]; then
  echo "cpack refuses the prefix $prefix (check_settings.sh shows it); configure with -DCMAKE_INSTALL_PREFIX=/usr"
  exit 77
fi

cpack --config "$build/CPackConfig.cmake" -B "$tmp" -D CPACK_QUILLMAR_TEST_PACKAGE=ON >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; exit 1; }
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
[ "$(field Version)" = "$version~test-1" ] || fail "version is not $version~test-1, which says it is a test's package"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' >"$tmp/depends"
for p in libcurl4 libutf8proc2 libnftables1 ca-certificates nftables procps; do
  grep -qx "$p" "$tmp/depends" || fail "Depends lacks $p"
done
[ -z "$(sort "$tmp/depends" | uniq -d)" ] || fail "Depends names a package twice: $(sort "$tmp/depends" | uniq -d)"
for script in postinst prerm postrm; do
  grep -Eq "[*] +$script +#!/bin/sh" "$tmp/info" || fail "no executable $script"
done
dpkg-deb -e "$deb" "$tmp/control"
# The daemon bounds helper.log itself: no logrotate file, no conffile.
[ ! -e "$tmp/control/conffiles" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"

# entry MODE PATH: the archive holds PATH with MODE
entry() {
  awk -v mode="$1" -v path=" .$2" \
    '$1 == mode && substr($0, length($0) - length(path) + 1) == path { found = 1 } END { exit !found }' \
    "$tmp/contents" || fail "no $2 with mode $1"
}
entry -rwxr-xr-x "$prefix/sbin/quillmar-helper"
entry -rwxr-xr-x "$prefix/bin/quillmarctl"
entry -rw-r--r-- "$prefix/lib/systemd/system/quillmar-helper.service"
entry -rw-r--r-- "$prefix/lib/systemd/system/quillmar-helper.socket"
entry -rw-r--r-- "$prefix/share/man/man1/quillmarctl.1.gz"
entry -rw-r--r-- "$prefix/share/man/man8/quillmar-helper.8.gz"
entry -rw-r--r-- "$prefix/share/bash-completion/completions/quillmarctl"
entry -rw-r--r-- "$prefix/share/zsh/vendor-completions/_quillmarctl"
entry -rw-r--r-- "$prefix/share/doc/quillmar-helper/copyright"
entry -rw-r--r-- "$prefix/share/doc/quillmar-helper/changelog.Debian.gz"
# The postinst makes the run directory; a package ships nothing in /opt.
! grep -q " \./opt" "$tmp/contents" || fail "the package holds files in /opt"

dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$prefix/lib/systemd/system/quillmar-helper.service" >"$tmp/unit"
grep -Fqx "ExecStart=\"$prefix/sbin/quillmar-helper\"" "$tmp/unit" || fail "the unit does not start $prefix/sbin/quillmar-helper"

# Hardening: position-independent, full RELRO with binding now, stack protector and (in a
# fortified build) fortified functions.
mkdir "$tmp/files"
dpkg-deb -x "$deb" "$tmp/files"
for program in "$prefix/sbin/quillmar-helper" "$prefix/bin/quillmarctl"; do
  elf=$tmp/files$program
  readelf -h "$elf" | grep -Eq 'Type: +DYN' || fail "$program is not position-independent"
  readelf -l "$elf" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
  readelf -d "$elf" | grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' || fail "$program does not bind now"
  readelf --dyn-syms -W "$elf" | grep -q ' __stack_chk_fail' || fail "$program has no stack protector"
  if [ "$fortify" = fortified ]; then
    readelf --dyn-syms -W "$elf" | grep -Eq ' __[a-z0-9_]+_chk@' || fail "$program calls no fortified function"
  fi
done

# No errors, and no warning but the ones below, each for its reason:
#   initial-upload-closes-no-bugs: the package is distributed by Quillmar, not uploaded to
#   Debian, so its first changelog entry closes no ITP bug.
status=0
lintian --tag-display-limit 0 --display-info "$deb" >"$tmp/lintian" 2>"$tmp/lintian.err" || status=$?
[ "$status" -le 1 ] || { cat "$tmp/lintian.err"; fail "lintian failed with status $status"; }
unexpected=$(grep -E '^[EW]: ' "$tmp/lintian" | grep -v ' initial-upload-closes-no-bugs ' || true)
[ -z "$unexpected" ] || { cat "$tmp/lintian"; fail "lintian: $unexpected"; }
hardening_tags='bindnow|relro|pie'
[ "$fortify" != fortified ] || hardening_tags="$hardening_tags|fortify-functions"
! grep -E " hardening-no-($hardening_tags) " "$tmp/lintian" || fail "lintian: not hardened"
