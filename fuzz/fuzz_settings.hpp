#pragma once

#include <stdlib.h>

#include <filesystem>

#include "core/settings.hpp"

namespace quillmar::fuzz {

// Settings for one fuzzing process: a run directory of its own under /tmp.
inline const Settings& fuzzSettings() {
  static const Settings s = [] {
    char dir[] = "/tmp/quillmar-fuzz-XXXXXX";
    Settings s = settingsFor(::mkdtemp(dir));
    std::filesystem::create_directories(s.run);
    return s;
  }();
  return s;
}

}  // namespace quillmar::fuzz
