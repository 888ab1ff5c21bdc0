# shellcheck shell=bash
# Sourced by the checks that run in a Debian root under systemd-nspawn. They share one root
# (scripts/nspawn-root), made once and kept: the README's build packages, for the build that
# follows the README, and besides them only what the package check under systemd needs there,
# none of which a build uses: python3 for the stand-in server list and the package's own
# dependencies, so that apt installs the package without network. The shared libraries the
# package depends on come with the build packages' -dev packages.

# Each command, with its continuation lines, that begins with WORD in the first sh block after
# the line that begins with START, in the README README.
readme_commands() {
  awk -v start="$2" -v word="$3" '
    index($0, start) == 1 { on = 1 }
    on && /^```$/ && seen { exit }
    on && /^```sh$/ { seen = 1; next }
    seen && index($0, word) == 1 { inside = 1 }
    inside { print; if ($0 !~ /\\$/) inside = 0 }' "$1"
}

# The packages of the README's apt line under "What the build needs", one a line.
readme_packages() {
  readme_commands "$1/README.md" "### What the build needs" "sudo apt-get install " |
    sed 's/\\$//; s/^sudo apt-get install //' | tr ' ' '\n' | grep -v '^$'
}

# Prints the path of the shared root for the source tree SOURCE_DIR and its build tree BUILD_DIR
# (whose package configuration names the dependencies besides the shared libraries).
checks_root() {
  local packages depends
  packages=$(readme_packages "$1")
  [ -n "$packages" ] || { echo "no apt-get install line under \"What the build needs\" in $1/README.md" >&2; return 1; }
  depends=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$2/CPackConfig.cmake" | tr ',' '\n' |
    sed 's/^ *//; s/[ |].*//' | grep -v '^$')
  # shellcheck disable=SC2086
  "$1/scripts/nspawn-root" python3 $depends $packages
}

# Fails with the list of those of the packages PACKAGE... that are not installed in the root ROOT.
root_holds() {
  local root=$1 missing="" p
  shift
  for p in "$@"; do
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' ||
      missing="$missing $p"
  done
  [ -z "$missing" ] || { echo "the root $root lacks$missing" >&2; return 1; }
}
