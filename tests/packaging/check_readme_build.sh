#!/usr/bin/env bash
# The README's build line builds: a minimal Debian 12 (scripts/nspawn-root) that holds, besides
# what every such root has, exactly the packages the apt line of "What the build needs" names
# runs the configure and build commands of "Building and installing" on a copy of the tree, under
# systemd-nspawn without network. Both are read from the README, so this follows it.
# Usage: check_readme_build.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
readme=$source_dir/README.md
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
for tool in systemd-nspawn debootstrap git taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
fail() {
  echo "$*"
  exit 1
}
start=$(date +%s)

# Each command of the lines from START on that begin with WORD, with its continuation lines.
commands() {
  awk -v start="$1" -v word="$2" '
    index($0, start) == 1 { on = 1 }
    on && /^```$/ && seen { exit }
    on && /^```sh$/ { seen = 1; next }
    seen && index($0, word) == 1 { inside = 1 }
    inside { print; if ($0 !~ /\\$/) inside = 0 }' "$readme"
}
packages=$(commands "### What the build needs" "sudo apt-get install " | sed 's/\\$//; s/^sudo apt-get install //')
build=$(commands "### Building and installing" "cmake ")
[ -n "$packages" ] || fail "no apt-get install line under \"What the build needs\" in $readme"
[ "$(printf '%s\n' "$build" | grep -c '^cmake ')" -ge 2 ] ||
  fail "no configure and build commands under \"Building and installing\" in $readme: $build"
echo "packages: $(echo $packages)"
echo "commands:"
printf '%s\n' "$build"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The tree as a clone would have it: the files git knows of, without build trees or other leftovers.
mkdir "$tmp/tree"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  tar -C "$source_dir" --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -C "$tmp/tree" -xf -

# shellcheck disable=SC2086
root=$("$source_dir/scripts/nspawn-root" $packages)
made=$(date +%s)
# The build's -j"$(nproc)" takes what the container may use: at most 8 of the processors this may.
cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = $2 == "" ? $1 : $2; for (i = $1; i <= last; i++) print i }' | head -n 8 | paste -sd,)
# The root stays as it is: only the tree (on /srv, which every root has) and the temporary
# directories can be written.
status=0
timeout 600 setpriv --pdeathsig TERM systemd-nspawn --quiet --register=no --keep-unit --read-only --private-network \
  --directory="$root" --cpu-affinity="$cpus" --tmpfs=/tmp --tmpfs=/var/tmp --bind="$tmp/tree:/srv" \
  --chdir=/srv -- /bin/bash -euo pipefail -c "$build" >"$tmp/build.log" 2>&1 </dev/null || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 "$tmp/build.log"
  fail "the README's build commands failed (status $status) in a root with only its packages"
fi
for program in quillmar-helper quillmarctl; do
  [ -x "$tmp/tree/build-release/$program" ] || fail "the build made no $program: $(tail -n 20 "$tmp/build.log")"
done
echo "root ready after $((made - start)) s, built in $(($(date +%s) - made)) s on $(echo "$cpus" | tr ',' '\n' | wc -l) processors"
