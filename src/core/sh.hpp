#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace quillmar {

// What a system tool that ran left behind.
struct ShResult {
  int status;          // exit status
  std::string output;  // stdout and stderr interleaved; empty when not UTF-8
};

// Runs a system tool to completion; fails only when the tool cannot be launched. Every external
// tool the daemon uses runs through here.
Outcome<ShResult> sh(const std::string& path, const std::vector<std::string>& args);

// How a part that runs system tools runs them: `sh` in the daemon, a stand-in in tests.
using ToolRunner =
    std::function<Outcome<ShResult>(const std::string& path, const std::vector<std::string>& args)>;

}  // namespace quillmar
