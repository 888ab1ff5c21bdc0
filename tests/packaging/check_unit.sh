#!/bin/sh
# Checks the generated systemd unit: `systemd-analyze verify` has nothing to say about it (with
# ExecStart aimed at the built daemon, since the installed one need not exist on this machine),
# the service manager opens nothing in the run directory (the daemon keeps helper.log there itself,
# its standard error goes to the journal), the daemon is ready when it says so, the stop timeout
# is the one the property list has too, a restart asks the daemon for the end that keeps the
# connection, the control port is held by the socket unit SOCKET that the service requires and is
# ordered after, and (as root, in a network and a mount namespace of its own) the command run after
# every stop removes the daemon's firewall table, also when there is none, unless the daemon's kept
# state asks for its block to stay and the stop did not time out (after one, only lockdown's block
# stays).
# Usage: check_unit.sh UNIT SOCKET BUILT_DAEMON STOP_TIMEOUT PORT
set -eu
unit=$1 socket=$2 helper=$3 timeout=$4 port=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "$*"
  cat "$unit"
  exit 1
}
! grep -E "^Standard(Output|Error)=" "$unit" || fail "the service manager opens a log for the daemon"
grep -Fqx "Type=notify" "$unit" || fail "the unit does not wait for the daemon's readiness"
grep -Fqx "TimeoutStopSec=$timeout" "$unit" || fail "stop timeout is not $timeout s"
grep -Fqx "RestartKillSignal=SIGUSR2" "$unit" || fail "a restart of the unit stops the helper's connection"
grep -Fqx "Requires=quillmar-helper.socket" "$unit" && grep -Eq "^After=.* quillmar-helper[.]socket( |$)" "$unit" ||
  fail "the service does not wait for its socket unit"
[ "$(grep -E "^Listen" "$socket")" = "ListenStream=127.0.0.1:$port" ] || fail "the socket unit does not hold 127.0.0.1:$port alone"
! grep -Eq "^Accept=(yes|true|1|on)" "$socket" || fail "the socket unit starts a helper per connection"

after=$(sed -n 's/^ExecStopPost=//p' "$unit")
[ -n "$after" ] || fail "nothing removes the firewall table after a stop"
kept=$(printf %s "$after" | sed -n 's|.*"\(/[^"]*/run/state[.]json\)".*|\1|p')
[ -n "$kept" ] || fail "the clean-up reads no kept state"
if [ "$(id -u)" -eq 0 ]; then
  # The unit's quoting is the shell's for this command, once systemd's "$$" is a dollar. The kept
  # state lies in an empty file system over the support directory's parent.
  command=$(printf %s "$after" | sed 's/[$][$]/$/g')
  unshare --net --mount --propagation private sh -eu -c '
    command=$1 kept=$2
    mount -t tmpfs quillmar-test "$(dirname "$(dirname "$(dirname "$kept")")")"
    mkdir -p "$(dirname "$kept")"
    after() { SERVICE_RESULT=$1 sh -c "$command"; }
    loaded() { nft list table inet quillmar >/dev/null 2>&1; }
    block="{\"block\":true,\"connection\":{\"iid\":\"i\",\"loc\":\"l\",\"opts\":{},\"since\":1},\"failedResumes\":0,\"killswitch\":true}"
    nft add table inet quillmar; after signal; ! loaded || { echo "removes nothing"; exit 1; }
    after signal
    echo "$block" >"$kept"; nft add table inet quillmar; after signal; loaded || { echo "removes the kept block"; exit 1; }
    after timeout; ! loaded || { echo "keeps the block after a stop that timed out"; exit 1; }
    echo "{\"block\":false,\"connection\":null,\"failedResumes\":0,\"killswitch\":true}" >"$kept"
    nft add table inet quillmar; after success; ! loaded || { echo "keeps the table without a block kept"; exit 1; }
    echo "{\"block\":true,\"connection\":null,\"failedResumes\":0,\"killswitch\":false,\"lockdown\":true}" >"$kept"
    nft add table inet quillmar; after timeout; loaded || { echo "removes the block of lockdown after a stop that timed out"; exit 1; }
    after success; loaded || { echo "removes the block of lockdown"; exit 1; }
  ' sh "$command" "$kept" || fail "ExecStopPost=$after does not remove the table as it should"
fi

sed "s|^ExecStart=.*|ExecStart=\"$helper\"|" "$unit" >"$tmp/quillmar-helper.service"
cp "$socket" "$tmp/quillmar-helper.socket"
# verify reports unknown keys and unparsable values as warnings with status 0: any output fails.
if ! out=$(systemd-analyze verify --man=no "$tmp/quillmar-helper.socket" "$tmp/quillmar-helper.service" 2>&1) ||
  [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
