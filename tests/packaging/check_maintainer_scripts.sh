#!/bin/sh
# Runs the package's postinst, prerm and postrm, as generated in BUILD_DIR, in a mount and a
# network namespace of their own with an empty file system over the parent of BASE and stand-ins
# for the systemd tools, so nothing of this machine changes: configure makes the run directory RUN
# with mode 0700, remove keeps it with its files but the kept state, purge deletes it, and BASE
# with it unless an engine is left there; prerm's remove and postrm's purge remove the helper's
# nftables table whatever the kept state asks for.
# Configure says when there is no engine yet, and when it could not start the service: without
# systemd, or when the start failed.
# Usage: check_maintainer_scripts.sh BUILD_DIR BASE RUN
set -eu
if [ "${QUILLMAR_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace"; exit 77; }
  exec env QUILLMAR_IN_NAMESPACE=1 unshare --mount --net --propagation private sh "$0" "$@"
fi
scripts=$1/packaging/debian base=$2 run=$3
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
mount -t tmpfs quillmar-test "$(dirname "$base")"
for tool in deb-systemd-helper deb-systemd-invoke systemctl getent groupadd; do
  printf '#!/bin/sh\necho %s "$@" >>%s/calls\n' "$tool" "$tools" >"$tools/$tool"
  chmod 755 "$tools/$tool"
done
export PATH="$tools:$PATH"

fail() {
  echo "$*"
  ls -laR "$(dirname "$base")"
  exit 1
}
mode() { stat -c %a "$1"; }
table="inet quillmar"
# The table a helper killed under the kill switch leaves, and the kept state that asks for it.
blocked() {
  nft add table $table
  printf '{"block":true,"connection":{"iid":"i","loc":"de-fra","opts":{},"since":1},"failedResumes":0,"killswitch":true}\n' \
    >"$run/state.json"
}
table_left() { nft list table $table >/dev/null 2>&1; }

for engine in none left; do
  [ "$engine" = left ] && mkdir -p "$base" && printf '#!/bin/sh\n' >"$base/sing-box" && chmod 755 "$base/sing-box"
  "$scripts/postinst" configure 2>"$tools/said"
  [ "$(mode "$run")" = 700 ] || fail "postinst made $run with mode $(mode "$run")"
  hint="no engine at $base/sing-box yet, so no connect can succeed: put sing-box 1.12.0 or later, built with with_gvisor, there with 'sudo install -o root -g 0 -m 755 /path/to/sing-box $base/sing-box'; 'quillmarctl doctor' checks it"
  if [ "$engine" = none ]; then
    grep -qxF "quillmar-helper: $hint" "$tools/said" || fail "no hint without an engine: $(cat "$tools/said")"
  else
    ! grep -q "no engine" "$tools/said" || fail "a hint with the engine there: $(cat "$tools/said")"
  fi
  for unit in quillmar-helper.socket quillmar-helper.service; do
    grep -qx "deb-systemd-helper enable $unit" "$tools/calls" || fail "$unit not enabled: $(cat "$tools/calls")"
  done
  echo '{"proxy password": "secret"}' >"$run/cfg.json"
  echo "2026-01-01T00:00:00Z connected" >"$run/helper.log"

  blocked
  "$scripts/prerm" remove
  ! table_left || fail "prerm remove left the table"
  [ ! -e "$run/state.json" ] || fail "prerm remove left the kept state"
  "$scripts/postrm" remove
  [ -f "$run/cfg.json" ] && [ -f "$run/helper.log" ] || fail "remove did not keep the run directory"

  blocked
  "$scripts/postrm" purge
  [ ! -e "$run" ] || fail "purge left $run"
  ! table_left || fail "purge left the table"
  if [ "$engine" = left ]; then
    [ -f "$base/sing-box" ] || fail "purge removed the engine placed by hand"
    rm "$base/sing-box"
  fi
  [ "$engine" = left ] || [ ! -e "$base" ] || fail "purge left the empty $base"
done

# /run of this namespace, with systemd running or not.
mount -t tmpfs quillmar-test /run
"$scripts/postinst" configure 2>"$tools/said"
grep -q "systemd is not running here, so the helper was not started" "$tools/said" || fail "without systemd: $(cat "$tools/said")"
mkdir -p /run/systemd/system
printf '#!/bin/sh\nexit 1\n' >"$tools/deb-systemd-invoke"
"$scripts/postinst" configure 2>"$tools/said"
grep -q "the service did not start" "$tools/said" || fail "a failed start: $(cat "$tools/said")"
