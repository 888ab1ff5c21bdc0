#!/bin/sh
# Installs the build tree BUILD_DIR into a scratch DESTDIR and checks what a user gets besides the
# programs: a hint when there is no engine, the manual pages and both shell completions know every
# command and option that quillmarctl's own help lists, and the bash completion completes them. Then the uninstall target,
# run without DESTDIR and with it, removes every installed file there, keeps the run directory RUN
# and leaves alone the host's files of the same names (stand-ins on file systems of this test's
# own mount namespace).
# Usage: check_install.sh BUILD_DIR RUN
set -eu
if [ "${QUILLMAR_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace"; exit 77; }
  exec env QUILLMAR_IN_NAMESPACE=1 unshare --mount --propagation private sh "$0" "$@"
fi
build=$1 run=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "$*"
  exit 1
}

DESTDIR=$tmp cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
# The engine is placed by hand; without one the install says what to do.
grep -q "^No engine at .*/sing-box yet, so no connect can succeed: put sing-box 1.12.0 or later, built with with_gvisor" \
  "$tmp/install.log" || fail "no hint about the missing engine: $(tail -n 5 "$tmp/install.log")"
ctl=$(find "$tmp" -path '*/bin/quillmarctl')
man=$(find "$tmp" -name quillmarctl.1.gz)
bash_completion=$(find "$tmp" -path '*/bash-completion/completions/quillmarctl')
zsh_completion=$(find "$tmp" -name _quillmarctl)
[ -n "$ctl" ] && [ -n "$man" ] && [ -n "$bash_completion" ] && [ -n "$zsh_completion" ] &&
  [ -n "$(find "$tmp" -name quillmar-helper.8.gz)" ] || fail "incomplete install: $(find "$tmp" -type f)"
gzip -dc "$man" >"$tmp/page"

# Every verb and every long option of quillmarctl's help, in the manual page and both completions.
verbs=$("$ctl" --help | sed -n '/^Subcommands:/,/^$/p' | awk '/^  [a-z]/ { print $1 }')
words=$verbs
for verb in "" $verbs; do
  words="$words $("$ctl" $verb --help | grep -o -- '--[a-z-]*' | grep -vx -- '--help' || true)"
done
for word in $words; do
  grep -q -- "$(echo "$word" | sed 's/-/\\\\-/g')" "$tmp/page" || fail "the manual page lacks $word"
  grep -q -- "$word" "$bash_completion" || fail "the bash completion lacks $word"
  grep -q -- "$word" "$zsh_completion" || fail "the zsh completion lacks $word"
done
zsh -n "$zsh_completion" || fail "the zsh completion does not parse"

# What bash offers for the words typed so far, the last being the one being completed.
complete_words() {
  bash -c '. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quillmarctl; echo "${COMPREPLY[*]}"' \
    "$bash_completion" "$@"
}
check() {
  expected=$1
  shift
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "completing '$*' gave '$got', not '$expected'"
}
check "status" quillmarctl st
check "killswitch" quillmarctl --port 47651 ki
check "on off" quillmarctl killswitch ""
check "--killswitch" quillmarctl connect de-fra --iid i --kil
check "--engine" quillmarctl logs --e
check "" quillmarctl connect --iid ""
check "--json" quillmarctl status --help --j
check "--port --json --insecure-any-daemon --timeout --help --version" quillmarctl -
check "connect" quillmarctl help con
check "locations lockdown" quillmarctl loc
check "on off" quillmarctl lockdown ""

# A location id comes from what `quillmarctl locations` lists for the --iid and --port on the line,
# wherever they stand: only the usable ids. Asked of a stand-in that records how it was asked.
stub=$(mktemp -d)
trap 'rm -rf "$tmp" "$stub"' EXIT
cat >"$stub/quillmarctl" <<'STUB'
#!/bin/sh
echo "$*" >>"${0%/*}/asked"
printf 'de-fra\nde-ber (unavailable)\nnl-ams\n'
STUB
chmod 755 "$stub/quillmarctl"
PATH=$stub:$PATH
check "de-fra nl-ams" quillmarctl connect --iid i ""
check "de-fra" quillmarctl --port 4000 connect --iid my_id --killswitch de
check "" quillmarctl connect ""
[ "$(cat "$stub/asked")" = "locations --iid i --timeout 5
locations --iid my_id --port 4000 --timeout 5" ] || fail "the completion asked: $(cat "$stub/asked")"

# The host's files at two of the installed paths.
host_files=$(grep -E '/man1/quillmarctl[.]1[.]gz$|/systemd/system/quillmar-helper[.]service$' "$build/install_manifest.txt")
[ "$(echo "$host_files" | wc -l)" -eq 2 ] || fail "the manifest lacks the manual page or the unit"
for f in $host_files; do
  mount -t tmpfs quillmar-test "$(dirname "$f")"
  echo host >"$f"
done

for uninstall_destdir in "" "$tmp"; do
  if [ -n "$uninstall_destdir" ]; then
    DESTDIR=$tmp cmake --install "$build" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
# The engine is placed by hand; without one the install says what to do.
grep -q "^No engine at .*/sing-box yet, so no connect can succeed: put sing-box 1.12.0 or later, built with with_gvisor" \
  "$tmp/install.log" || fail "no hint about the missing engine: $(tail -n 5 "$tmp/install.log")"
  fi
  DESTDIR=$uninstall_destdir cmake --build "$build" --target uninstall >"$tmp/uninstall.log" 2>&1 ||
    { cat "$tmp/uninstall.log"; exit 1; }
  left=$(find "$tmp" ! -type d ! -path "$tmp/*.log" ! -path "$tmp/page")
  [ -z "$left" ] || fail "uninstall with DESTDIR='$uninstall_destdir' left: $left"
  [ -d "$tmp$run" ] || fail "uninstall removed the run directory"
  grep -q "Kept $tmp$run" "$tmp/uninstall.log" || fail "uninstall does not say it kept $tmp$run"
  for f in $host_files; do
    [ "$(cat "$f")" = host ] || fail "uninstall with DESTDIR='$uninstall_destdir' removed the host's $f"
  done
done
