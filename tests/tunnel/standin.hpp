#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "support/support.hpp"

namespace quillmar::test {

// Puts a copy of the stand-in engine (standin_engine.cpp) where the settings expect the engine,
// as an installation would: a file of root's that only root may change. Makes the run directory
// it works in.
inline void installStandin(const Settings& s) {
  std::filesystem::create_directories(s.run);
  ::chmod(s.run.c_str(), 0700);
  std::filesystem::copy_file(QUILLMAR_STANDIN_ENGINE, s.singbox);
  ::chmod(s.singbox.c_str(), 0755);
}

// How the stand-in behaves from its next run on: the text of its mode file.
inline void standinMode(const Settings& s, std::string_view mode) {
  writeFile(s.run + "/standin.mode", mode);
}

// What the stand-in's latest run recorded; discarded (is_discarded()) when there is no record.
inline nlohmann::json standinRecord(const Settings& s) {
  return nlohmann::json::parse(readFile(s.run + "/standin.record"), nullptr, false);
}

}  // namespace quillmar::test
