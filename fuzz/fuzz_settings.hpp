#pragma once

#include <stdlib.h>

#include <filesystem>

#include "core/settings.hpp"
#include "support/harmless.hpp"

namespace quillmar::fuzz {

// The harmless settings for one fuzzing process, in a directory of its own under /tmp, with the
// run directory made.
inline const Settings& fuzzSettings() {
  static const Settings s = [] {
    char dir[] = "/tmp/quillmar-fuzz-XXXXXX";
    Settings s = test::harmlessSettings(::mkdtemp(dir));
    std::filesystem::create_directories(s.run);
    return s;
  }();
  return s;
}

}  // namespace quillmar::fuzz
