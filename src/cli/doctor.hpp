#pragma once

#include <ostream>

#include "cli/ctl.hpp"

namespace quillmar::cli {

// `quillmarctl doctor`: checks the installation one part at a time and prints a line for each, "ok"
// with what was found or "FAIL" with the fix. It only looks: it changes nothing, and it runs the
// engine (for its version) only once the engine has passed the check that only root can change it.
// Returns exitOk when every check passed.
int doctor(const Installation& installation, bool anyDaemon, std::ostream& out);

}  // namespace quillmar::cli
