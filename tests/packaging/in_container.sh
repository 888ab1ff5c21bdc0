#!/usr/bin/env bash
# Run by check_under_systemd.sh inside the container it boots, as a unit of its own: installs the
# package in /check and drives quillmar-helper through systemd, one case after another, with one
# reboot of the container on the way (the first boot runs the cases before it, the second those
# after it). Writes "passed" to /check/result when every case did what it should.
set -euo pipefail
unit=quillmar-helper
base=/opt/quillmar
run=$base/run
table="inet quillmar"
case_name=""

fail() {
  echo "FAILED in \"$case_name\": $*"
  systemctl status --no-pager $unit || true
  journalctl -u $unit --no-pager | tail -n 30 || true
  exit 1
}
step() {
  case_name=$1
  echo "--- $1"
}
# Runs the command every 0.1 s until it succeeds, for at most $1 s.
within() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
active() { [ "$(systemctl is-active $unit)" = active ]; }
table_loaded() { nft list table $table >/dev/null 2>&1; }
no_table() { ! table_loaded; }
main_pid() { systemctl show -P MainPID $unit; }
# Whether another helper than the process $1 runs.
replaced() {
  local now
  now=$(main_pid)
  [ "$now" != "$1" ] && [ "$now" != 0 ]
}
answers() { quillmarctl status; }
answered() { answers >/dev/null; }
# Whether the journal has a line of the helper's that is all of the pattern $1, at the level the
# further arguments ask for.
in_journal() { journalctl -u $unit -o cat --no-pager "${@:2}" | grep -qx -- "$1"; }
# Seconds the command took, to a tenth.
timed() {
  local t0
  t0=$(date +%s%N)
  "$@"
  elapsed=$((($(date +%s%N) - t0) / 100000000))
  echo "  $* took $((elapsed / 10)).$((elapsed % 10)) s"
}
connect() {
  quillmarctl connect de-fra --iid check-install --killswitch | grep -q "connected to de-fra" || fail "connect failed"
  table_loaded || fail "no kill-switch table while connected"
}
engine_mode() { echo "$1" >"$run/standin.mode"; }
# The time of the helper's last journal line that is all of the pattern $1, in microseconds since
# the epoch.
journal_time() {
  journalctl -u $unit -o json --output-fields=MESSAGE --no-pager | python3 -c '
import json, re, sys
times = [int(e["__REALTIME_TIMESTAMP"]) for e in map(json.loads, sys.stdin)
         if isinstance(e.get("MESSAGE"), str) and re.fullmatch(sys.argv[1], e["MESSAGE"])]
print(times[-1] if times else "")' "$1"
}
# Runs the command, which restarts the helper, in the background while the helper is connected
# under the kill switch: the table must be loaded at every poll (every 0.1 s) until the command is
# over and a new helper is connected again with the kill switch. Prints how long the connection was
# down: from the old helper's line that it ends for a restart (its engine stopped just before) to
# the new helper's connect, and from the start of the command.
keeps_connection() {
  local before t0 job back="" ended connected
  before=$(main_pid)
  t0=$(($(date +%s%N) / 1000))
  "$@" >/check/apt.log 2>&1 &
  job=$!
  for _ in $(seq 600); do
    table_loaded || fail "the table was absent during: $*"
    if ! kill -0 $job 2>/dev/null && replaced "$before" && now=$(answers) &&
      grep -q "connected to de-fra" <<<"$now" && ! grep -q restarting <<<"$now"; then
      back=yes
      break
    fi
    sleep 0.1
  done
  wait $job || { cat /check/apt.log; fail "$* failed"; }
  [ -n "$back" ] || fail "the connection did not come back after $*: $(answers)"
  answers | grep -q "kill switch on" || fail "the kill switch did not come back after $*"
  ended=$(journal_time "helper restarting: the firewall rules and the kept state stay for its next start")
  connected=$(journal_time "connected de-fra via 198.51.100.7:1080")
  [ -n "$ended" ] && [ "$ended" -gt "$t0" ] || fail "the old helper did not end for a restart"
  [ "$connected" -gt "$ended" ] || fail "no connect after the restart"
  echo "  $*: connected again $(((connected - ended) / 1000)) ms after the old helper ended," \
    "$(((connected - t0) / 1000)) ms after the command began"
}
socket_active() { [ "$(systemctl is-active $unit.socket)" = active ]; }
# Whether a user other than root can listen on the control port, with every option that lets a
# socket share a port.
user_takes_port() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups python3 -c '
import socket, sys
for host in ("127.0.0.1", "0.0.0.0"):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((host, int(sys.argv[1])))
        s.listen()
        sys.exit(0)
    except OSError:
        s.close()
sys.exit(1)' "$port"
}

# Seconds since boot at which systemd saw the unit $1 active, to a microsecond; 0 when it never was.
active_since() { systemctl show -P ActiveEnterTimestampMonotonic "$1"; }

# The server list at the build's endpoint, under a certificate the system trusts.
grep -q api.quillmar.example /etc/hosts || echo "127.0.0.1 api.quillmar.example" >>/etc/hosts
cp /check/ca.crt /usr/local/share/ca-certificates/quillmar-check.crt
update-ca-certificates >/dev/null 2>&1
echo '{"status": 200, "headers": [["Content-Type", "application/json"]], "delay_ms": 0, "close": false}' \
  >/check/service/reply.json
python3 - >/check/service/body <<'PY'
import base64, json
key = bytes.fromhex("5d1f8a3ce2470b96c4715ea8")
plain = b"check-user:check-password"
px = base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(plain))).decode()
print(json.dumps({"px": px, "proxy_host": "198.51.100.7", "servers": [{"id": "de-fra", "socks_port": 1080}]}))
PY
rm -f /check/service/port
python3 /check/https_fixture.py /check/service 443 &
within 10 test -s /check/service/port || fail "the server list did not start"
install -d -m 755 $base
install -m 755 /check/sing-box $base/sing-box

# The cases of the first boot, up to its reboot.
if [ ! -e /check/rebooted ]; then

step "install enables and starts the unit, ready once the port answers"
apt-get install -y --no-install-recommends /check/v1.deb >/check/apt.log 2>&1 || { cat /check/apt.log; fail "apt"; }
[ "$(systemctl is-enabled $unit)" = enabled ] && [ "$(systemctl is-enabled $unit.socket)" = enabled ] ||
  fail "not enabled"
active && socket_active || fail "not active after install"
port=$(sed -n 's/^ListenStream=127[.]0[.]0[.]1://p' /lib/systemd/system/$unit.socket)
answers >/dev/null || fail "active but the port does not answer"
[ "$(stat -c '%U:%G %a' $run)" = "root:root 700" ] || fail "run directory is $(stat -c '%U:%G %a' $run)"

step "systemd-analyze verify"
out=$(systemd-analyze verify --man=no /lib/systemd/system/$unit.socket /lib/systemd/system/$unit.service 2>&1) ||
  fail "verify: $out"
[ -z "$out" ] || fail "verify: $out"
echo "  $(systemd-analyze security --no-pager $unit 2>&1 | tail -n 1)"

step "status"
answers | grep -q "not connected" || fail "status"

step "connect with the kill switch; the log in helper.log and in the journal"
connect
answers | grep -q "kill switch on" || fail "status while connected"
grep -q "Z connected de-fra via 198.51.100.7:1080$" $run/helper.log || fail "helper.log lacks the connect"
# The journal has the message alone, without a time stamp of its own, once.
within 3 in_journal "connected de-fra via 198.51.100.7:1080" || fail "journal lacks the connect"
[ "$(journalctl -u $unit -o cat --no-pager | grep -c "connected de-fra")" = 1 ] || fail "the connect is in the journal twice"
quillmarctl logs --helper | grep -q "connected de-fra via" || fail "logs lacks the connect"

step "a fallback to the remembered list is a warning in the journal"
mv /check/service/body /check/service/body.good
echo "no list" >/check/service/body
timed connect
mv /check/service/body.good /check/service/body
within 3 in_journal "server list fetch failed (.*); using cache" -p warning ||
  fail "no warning for the fallback: $(journalctl -u $unit -p warning -o cat --no-pager)"
! in_journal "connected de-fra.*" -p warning || fail "the connect is a warning"

step "stop while connected"
timed systemctl stop $unit
no_table || fail "table left after the stop"
! pgrep -f "$base/sing-box run" >/dev/null || fail "engine left after the stop"
tail -n 1 $run/helper.log | grep -q "helper stopping$" || fail "helper.log does not end with the stop"
socket_active || fail "the port was let go with the helper"
! user_takes_port || fail "another user took the port while the helper was stopped"

step "start returns once the port answers, also behind a stale engine that ignores SIGTERM"
engine_mode ignoreterm
(cd $run && setsid -f $base/sing-box run -c /check/service/reply.json </dev/null >/dev/null 2>&1)
within 5 pgrep -f "$base/sing-box run" || fail "the stale engine did not start"
timed systemctl start $unit
[ "$elapsed" -ge 25 ] || fail "the stale engine was not waited for"
answers >/dev/null || fail "start returned before the port answered"
! pgrep -f "$base/sing-box run" >/dev/null || fail "the stale engine is left"
rm -f $run/standin.mode

step "restart"
before=$(main_pid)
systemctl restart $unit
replaced "$before" || fail "not restarted"
answers >/dev/null || fail "restart returned before the port answered"

step "SIGKILL under the kill switch: the table stays until the connection is back; a request made before the restart waits for it"
connect
before=$(main_pid)
kill -KILL "$before"
! user_takes_port || fail "another user took the port while the helper restarted"
# The unit starts the helper again 2 s after it ended.
timed answered || fail "a request made while the helper restarted was not answered"
[ "$elapsed" -ge 10 ] || fail "answered after $elapsed tenths of a second: not by the restarted helper"
replaced "$before" || fail "no restart after SIGKILL"
table_loaded || fail "table removed after SIGKILL"
back=""
for _ in $(seq 50); do
  table_loaded || fail "the table was absent before the connection was back"
  now=$(answers) || fail "no answer after the restart"
  if grep -q "connected to de-fra" <<<"$now" && ! grep -q restarting <<<"$now"; then back=yes; break; fi
  sleep 0.1
done
[ -n "$back" ] || fail "the connection did not come back: $(answers)"
answers | grep -q "kill switch on" || fail "the kill switch did not come back"
in_journal "resuming the connection to de-fra, still wanted when the helper last ended" || fail "the resume is not logged"

step "systemctl restart under the kill switch keeps the connection"
keeps_connection systemctl restart $unit

step "SIGKILL without the kill switch: the clean-up removes the table, the connection comes back"
quillmarctl connect de-fra --iid check-install | grep -q "connected to de-fra" || fail "connect failed"
before=$(main_pid)
kill -KILL "$before"
within 2 no_table || fail "table left after SIGKILL without the kill switch"
within 10 replaced "$before" || fail "no restart after SIGKILL"
within 5 sh -c 'quillmarctl status | grep -q "connected to de-fra"' || fail "the connection did not come back"
quillmarctl disconnect >/dev/null || fail "disconnect"

step "a clean exit is restarted too"
before=$(main_pid)
kill -TERM "$before"
within 10 replaced "$before" || fail "no restart after a clean exit"
within 5 answers || fail "no answer after the restart"

step "an engine that ignores SIGTERM is killed within the stop"
engine_mode ignoreterm
connect
timed systemctl stop $unit
[ "$elapsed" -lt 100 ] || fail "the stop took too long"
no_table || fail "table left"
! pgrep -f "$base/sing-box run" >/dev/null || fail "engine left"
rm -f $run/standin.mode

step "TimeoutStopSec: a helper that does not stop is killed, the table removed"
# A helper that takes no notice of the stop signal stands for one that hangs; the SIGCONT that
# systemd sends after it would end a helper stopped with SIGSTOP.
mkdir -p /run/systemd/system/$unit.service.d
printf '[Service]\nKillSignal=SIGCONT\n' >/run/systemd/system/$unit.service.d/hang.conf
systemctl daemon-reload
systemctl start $unit
connect
timed systemctl stop $unit
[ "$elapsed" -ge 145 ] && [ "$elapsed" -lt 200 ] || fail "killed after $elapsed tenths of a second"
no_table || fail "table left"
rm -r /run/systemd/system/$unit.service.d
systemctl daemon-reload

step "a missing run directory: start, and clean-up after a crash"
rm -rf $run
systemctl start $unit
active || fail "not active"
[ "$(stat -c '%U:%G %a' $run)" = "root:root 700" ] || fail "run directory is $(stat -c '%U:%G %a' $run)"
[ -f $run/helper.log ] || fail "no helper.log"
connect
rm -rf $run
kill -KILL "$(main_pid)"
within 2 no_table || fail "table left after a crash with the run directory gone"
within 10 active || fail "no restart"
within 5 answers || fail "no answer"

step "a link planted in a run directory others could write"
systemctl stop $unit
echo "root's own" >/root/victim
chown nobody:nogroup $run
chmod 0777 $run
rm -f $run/helper.log
setpriv --reuid=nobody --regid=nogroup --clear-groups ln -s /root/victim $run/helper.log
systemctl start $unit
[ "$(cat /root/victim)" = "root's own" ] || fail "root wrote through the link"
[ "$(stat -c '%U:%G %a' $run)" = "root:root 700" ] || fail "run directory is $(stat -c '%U:%G %a' $run)"
[ -f $run/helper.log ] && [ ! -L $run/helper.log ] || fail "helper.log is not a file"
journalctl -u $unit --no-pager | grep -q "run directory $run was owned by uid 65534 with mode 0777; now owned by root with mode 0700" ||
  fail "the take-over is not logged"
grep -q "helper.log in $run was not root's own regular file; a new one replaces it" $run/helper.log ||
  fail "the replaced log is not logged"
connect

step "upgrade restarts the helper and keeps the connection under the kill switch"
keeps_connection apt-get install -y --no-install-recommends /check/v2.deb
[ "$(dpkg-query -W -f '${Version}' quillmar-helper)" = "$(dpkg-deb -f /check/v2.deb Version)" ] || fail "not upgraded"
active && socket_active || fail "not active"
quillmarctl disconnect >/dev/null || fail "disconnect"
no_table || fail "table left after the disconnect"

step "lockdown blocks while disconnected, across a restart and a stop"
quillmarctl disconnect >/dev/null || fail "disconnect"
quillmarctl lockdown on | grep -q "^lockdown on: " || fail "lockdown on"
answers | grep -q "^lockdown on: traffic blocked while no connection is up" || fail "status under lockdown: $(answers)"
table_loaded || fail "no table under lockdown"
before=$(main_pid)
systemctl restart --no-block $unit
for _ in $(seq 100); do
  table_loaded || fail "the table was gone during the restart"
  replaced "$before" && active && answered && break
  sleep 0.1
done
answers | grep -q "^lockdown on: traffic blocked" || fail "lockdown lost by the restart: $(answers)"
systemctl stop $unit
table_loaded || fail "the stop removed lockdown's block"
in_journal "lockdown: traffic stays blocked while the helper is stopped" || fail "the stop's block is not logged"
systemctl start $unit
answers | grep -q "^lockdown on: traffic blocked" || fail "lockdown lost by the stop: $(answers)"

step "lockdown survives a reboot"
touch /check/rebooted /check/reboot-now
exit 0
fi

step "after the reboot: lockdown's block in force from before the network on"
port=$(sed -n 's/^ListenStream=127[.]0[.]0[.]1://p' /lib/systemd/system/$unit.socket)
within 20 answered || fail "the helper does not answer after the reboot"
table_loaded || fail "no table after the reboot"
answers | grep -q "^lockdown on: traffic blocked" || fail "lockdown lost by the reboot: $(answers)"
[ "$(active_since network-pre.target)" -gt 0 ] || fail "network-pre.target never came"
[ "$(active_since $unit)" -le "$(active_since network-pre.target)" ] ||
  fail "the helper was ready at $(active_since $unit), after network-pre.target at $(active_since network-pre.target)"
quillmarctl lockdown off | grep -qx "lockdown off" || fail "lockdown off"
no_table || fail "lockdown off left the table"

step "remove stops it and keeps the run directory"
apt-get remove -y quillmar-helper >/check/apt.log 2>&1 || { cat /check/apt.log; fail "apt"; }
! active && ! socket_active || fail "still active"
user_takes_port || fail "the port is still held"
[ ! -e /usr/sbin/quillmar-helper ] || fail "daemon left"
[ -f $run/helper.log ] || fail "run directory not kept"

step "purge removes the run directory"
apt-get purge -y quillmar-helper >/check/apt.log 2>&1 || { cat /check/apt.log; fail "apt"; }
[ ! -e $run ] || fail "run directory left"

echo passed >/check/result
