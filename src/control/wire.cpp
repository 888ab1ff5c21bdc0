#include "control/wire.hpp"

namespace quillmar {

std::string wireLine(const nlohmann::json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const nlohmann::json::exception&) {
    line = "{}";
  }
  line += LINE_END;
  return line;
}

}  // namespace quillmar
