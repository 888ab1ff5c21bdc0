#!/bin/sh
# Runs the package's postinst, as generated for lean trees of SOURCE_DIR configured with and
# without a control group, in a mount namespace of its own with an empty file system over the
# parent of the support directory and stand-ins that only record their calls for the systemd
# tools, getent and groupadd: the group is created only by a build that names one, and only when
# it is missing.
# Usage: check_postinst.sh SOURCE_DIR
set -eu
if [ "${QUILLMAR_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace"; exit 77; }
  exec env QUILLMAR_IN_NAMESPACE=1 unshare --mount --propagation private sh "$0" "$@"
fi
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl groupadd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
done
# getent finds the group when the file "existing" names it.
printf '#!/bin/sh\n[ "$1" = group ] && grep -qx "$2" "%s/existing"\n' "$tmp" >"$tmp/bin/getent"
chmod 755 "$tmp/bin"/*

# The groupadd calls of the postinst of a tree configured with the group setting $1 on a
# machine where the group $2 exists.
groupadds() {
  rm -rf "$tmp/build" "$tmp/calls"
  printf '%s\n' "$2" >"$tmp/existing"
  cmake -S "$source" -B "$tmp/build" -DQUILLMAR_TESTS=OFF -DQUILLMAR_BENCH=OFF "-DQUILLMAR_CONTROL_GROUP=$1" \
    >"$tmp/out" 2>&1 || { cat "$tmp/out"; exit 1; }
  base=$(sed -n 's/^QUILLMAR_BASE:STRING=//p' "$tmp/build/CMakeCache.txt")
  mountpoint -q "$(dirname "$base")" || mount -t tmpfs quillmar-test "$(dirname "$base")"
  PATH="$tmp/bin:$PATH" sh "$tmp/build/packaging/debian/postinst" configure
  grep '^groupadd' "$tmp/calls" || true
}

check() {
  got=$(groupadds "$1" "$2")
  [ "$got" = "$3" ] || { echo "group '$1', existing '$2': expected '$3', got '$got'"; exit 1; }
}
check "" "" ""
check quillmar "" "groupadd --system quillmar"
check quillmar quillmar ""
