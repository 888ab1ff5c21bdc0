#pragma once

#include <chrono>
#include <filesystem>

#include "core/settings.hpp"

namespace quillmar::test {

// Settings under `dir` that leave the machine as it was, for tests, fuzz targets and benchmarks:
// the tools change nothing (each ends at once without output, and pgrep finds no process) and the
// server list cannot be reached, so every engine operation is quick. Nothing is created.
inline Settings harmlessSettings(const std::filesystem::path& dir) {
  Settings s = settingsFor((dir / "base").string());
  s.tools = {.pfctl = "/usr/bin/true",
             .ifconfig = "/usr/bin/true",
             .pkill = "/usr/bin/true",
             .pgrep = "/usr/bin/false"};
  s.api = "https://127.0.0.1:1/api/servers";
  s.fetchIdle = std::chrono::milliseconds(2000);
  return s;
}

}  // namespace quillmar::test
