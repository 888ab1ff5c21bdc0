#pragma once

#include <string>
#include <vector>

namespace quillmar {

struct ShResult {
  int status;          // exit status, or -1 when the launch failed
  std::string output;  // stdout and stderr interleaved; empty when not UTF-8
};

// Runs a system tool to completion. Every external tool the daemon uses runs through here.
ShResult sh(const std::string& path, const std::vector<std::string>& args);

}  // namespace quillmar
