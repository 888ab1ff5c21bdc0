#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/ctl.hpp"

namespace quillmar::cli {

// One check of the installation.
struct Check {
  enum class State {
    ok,
    failed,
    needsRoot,  // only root can complete it
    notRun,     // it depends on a check that failed, which stands for the fault
  } state;
  std::string name;
  std::string detail;  // what was found; for a failure, what is wrong and the fix
};

// Checks the installation one part at a time. It only looks: it changes nothing, and it runs the
// engine (for its version) only once the engine has passed the check that only root can change it.
std::vector<Check> doctorChecks(const Installation& installation, bool anyDaemon);

// "ok    engine: ..." or "FAIL  engine: ...", as doctor prints it.
std::string checkLine(const Check& check);

// `quillmarctl doctor`: prints a line for each check, "ok" with what was found or "FAIL" with the
// fix, and a last line that counts them; with `json`, one JSON object instead:
// {"checks":[{"check":NAME,"state":"ok"|"failed"|"needs root"|"not run","detail":TEXT},...],
//  "ran":N,"passed":N}. Returns exitOk when every check that ran passed.
int doctor(const Installation& installation, bool anyDaemon, bool json, std::ostream& out);

}  // namespace quillmar::cli
