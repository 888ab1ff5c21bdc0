#!/bin/sh
# The contributor scripts in SCRIPTS_DIR answer --help with their usage and refuse wrong
# arguments with status 2 before they install, build or run anything; scripts/test run by another
# user than root stops just as early, saying why.
# Usage: check_scripts.sh SCRIPTS_DIR
set -u
scripts=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# expect STATUS TEXT SCRIPT ARGS...: the script exits with STATUS and prints TEXT; run as $as_user
# when that is set.
as_user=""
expect() {
  status=$1 text=$2 script=$3
  shift 3
  got=0
  $as_user "$scripts/$script" "$@" >"$tmp/out" 2>&1 </dev/null || got=$?
  if [ "$got" != "$status" ] || ! grep -Fq -- "$text" "$tmp/out"; then
    echo "scripts/$script $*: status $got, not $status with '$text':"
    cat "$tmp/out"
    failed=1
  fi
}

for script in test bootstrap fuzz demo; do
  expect 0 "scripts/$script" "$script" --help
done
expect 2 "--sanitize needs a value" test --sanitize
expect 2 "--sanitize takes address,undefined or thread, not \"adress\"" test --sanitize adress
expect 2 "unknown argument \"--verbose\"" test --verbose
expect 2 "takes no arguments (got \"now\")" bootstrap now
expect 2 "takes one whole number of seconds above 0 (got \"soon\")" fuzz soon
expect 2 "takes one whole number of seconds above 0 (got \"5 6\")" fuzz 5 6
expect 2 "usage: scripts/demo" demo --no-build
if [ "$(id -u)" -eq 0 ]; then
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
  expect 77 "scripts/test: run it as root" test
fi
exit $failed
