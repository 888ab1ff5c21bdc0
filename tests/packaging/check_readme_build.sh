#!/usr/bin/env bash
# The README's build line builds: in the minimal Debian 12 that the package check under systemd
# boots too (checks_root.sh), which holds the packages the apt line of "What the build needs"
# names and nothing else a build could use, the configure and build commands of "Building and
# installing" run on a copy of the tree, under systemd-nspawn without network. Both are read from
# the README, so this follows it.
# Usage: check_readme_build.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }
for tool in systemd-nspawn debootstrap git taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
done
fail() {
  echo "$*"
  exit 1
}
start=$(date +%s)
# shellcheck source=tests/packaging/checks_root.sh
. "$here/checks_root.sh"

build=$(readme_commands "$source_dir/README.md" "### Building and installing" "cmake ")
[ "$(printf '%s\n' "$build" | grep -c '^cmake ')" -ge 2 ] ||
  fail "no configure and build commands under \"Building and installing\" in $source_dir/README.md: $build"
echo "packages: $(readme_packages "$source_dir" | paste -sd' ')"
echo "commands:"
printf '%s\n' "$build"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The tree as a clone would have it: the files git knows of, without build trees or other leftovers.
mkdir "$tmp/tree"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  tar -C "$source_dir" --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -C "$tmp/tree" -xf -

root=$(checks_root "$source_dir" "$build_dir")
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
