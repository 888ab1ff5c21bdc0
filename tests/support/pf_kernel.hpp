#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "core/tool.hpp"
#include "support/support.hpp"

namespace quillmar::test {

// A stand-in pfctl that keeps pf's state in a directory as xnu's kernel keeps it, written by
// `installPfKernel`. Every run first prints the notice Darwin's pfctl prints on a kernel without
// ALTQ. -E enables pf (a run that starts now) and hands out a reference; -X gives one back, and
// pf stops with the last; -d stops pf and frees every reference; -s info tells since when pf runs;
// -a ANCHOR -f FILE and -a ANCHOR -F all load and flush the anchor. A reference's number is a hash
// of its kernel record in xnu, so a freed number comes back: the last one freed is handed out
// next. A run with PFCTL_OWNER=other in its environment is another program's.
//
// State, in the directory: `enabled` (the start of the run, in seconds since the epoch) while pf
// runs, `refs` (one "NUMBER OWNER" a line), `anchor` (the rules loaded) and, to make a command
// fail or take its time, `fail-X` or `slow-X` (holding seconds) for the command -X.
inline std::string pfKernelScript(const std::filesystem::path& state) {
  return "s='" + state.string() + R"sh('
touch "$s/refs" "$s/free" "$s/anchor"
echo 'No ALTQ support in kernel'
echo 'ALTQ related functions disabled'
c=${1#-}
[ -e "$s/slow-$c" ] && sleep "$(cat "$s/slow-$c")"
[ -e "$s/fail-$c" ] && { echo "pfctl: $1: Operation not permitted"; exit 1; }
freeall() { cut -d' ' -f1 "$s/refs" >>"$s/free"; }
case "$1" in
  -E) n=$(tail -n 1 "$s/free")
      if [ -n "$n" ]; then sed -i '$d' "$s/free"
      else n=$(cat "$s/next" 2>/dev/null || echo 7001); echo $((n + 1)) >"$s/next"; fi
      echo "$n ${PFCTL_OWNER:-helper}" >>"$s/refs"
      [ -e "$s/enabled" ] || date +%s >"$s/enabled"
      echo 'pf enabled'; echo "Token : $n" ;;
  -X) grep -q "^$2 " "$s/refs" || { echo 'pfctl: DIOCSTOPREF: No such process'; exit 1; }
      grep -v "^$2 " "$s/refs" >"$s/left"; mv "$s/left" "$s/refs"; echo "$2" >>"$s/free"
      [ -s "$s/refs" ] || rm -f "$s/enabled" ;;
  -d) rm -f "$s/enabled"; freeall; : >"$s/refs"; echo 'pf disabled' ;;
  -s) if [ -e "$s/enabled" ]; then
        t=$(( $(date +%s) - $(cat "$s/enabled") ))
        printf 'Status: Enabled for %u days %.2u:%.2u:%.2u           Debug: Urgent\n' \
          $((t / 86400)) $((t % 86400 / 3600)) $((t % 3600 / 60)) $((t % 60))
      else echo 'Status: Disabled                              Debug: Urgent'; fi ;;
  -a) case "$3" in -f) cp "$4" "$s/anchor" ;; -F) : >"$s/anchor" ;; esac ;;
esac
)sh";
}

// Writes the stand-in as `dir`/pfctl with its state in `dir`/pf, and gives the pfctl's path.
inline std::string installPfKernel(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "pf");
  writeScript(dir / "pfctl", pfKernelScript(dir / "pf"));
  return (dir / "pfctl").string();
}

// What the stand-in's kernel holds.
struct PfKernel {
  std::filesystem::path state;  // the directory given to pfKernelScript

  bool enabled() const { return std::filesystem::exists(state / "enabled"); }
  // The live references of `owner` ("helper" or "other").
  int references(const std::string& owner = "helper") const {
    std::istringstream refs(readFile(state / "refs"));
    int n = 0;
    for (std::string line; std::getline(refs, line);) n += line.ends_with(" " + owner);
    return n;
  }
  std::string anchor() const { return readFile(state / "anchor"); }
  // Another program's pfctl with `args`.
  void other(const std::string& args) const {
    runTool("/bin/sh", {"-c", "PFCTL_OWNER=other " + (state.parent_path() / "pfctl").string() + " " + args});
  }
};

}  // namespace quillmar::test
