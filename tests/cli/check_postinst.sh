#!/bin/sh
# Runs the package's postinst, as generated for a lean tree of SOURCE_DIR configured with and
# without a control group, against stand-ins for getent, groupadd and systemctl that only record
# their calls: the group is created only by a build that names one, and only when it is missing.
# Usage: check_postinst.sh SOURCE_DIR
set -eu
source=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/bin"
for tool in groupadd systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
done
# getent finds the group when the file "existing" names it.
printf '#!/bin/sh\n[ "$1" = group ] && grep -qx "$2" "%s/existing" 2>/dev/null\n' "$tmp" >"$tmp/bin/getent"
chmod 755 "$tmp/bin"/*

# postinst GROUP_SETTING EXISTING_GROUP: the groupadd calls of one configure run.
postinst() {
  rm -rf "$tmp/build" "$tmp/calls"
  printf '%s\n' "$2" >"$tmp/existing"
  cmake -S "$source" -B "$tmp/build" -DQUILLMAR_TESTS=OFF -DQUILLMAR_BENCH=OFF "-DQUILLMAR_CONTROL_GROUP=$1" \
    >"$tmp/out" 2>&1 || { cat "$tmp/out"; exit 1; }
  PATH="$tmp/bin:$PATH" sh "$tmp/build/packaging/postinst" configure
  grep '^groupadd' "$tmp/calls" 2>/dev/null || true
}

check() {
  got=$(postinst "$1" "$2")
  [ "$got" = "$3" ] || { echo "group '$1', existing '$2': expected '$3', got '$got'"; exit 1; }
}
check "" "" ""
check quillmar "" "groupadd --system quillmar"
check quillmar quillmar ""
