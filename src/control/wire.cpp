/*
 * Builds outgoing JSON lines and cuts the first request line from received bytes.
 */
#include "control/wire.hpp"

namespace quillmar {

std::string wireLine(const nlohmann::json& value) {
  std::string line;
  try {
    // The dump escapes line feeds inside strings, so the one appended below alone ends the line.
    line = value.dump();
  } catch (const nlohmann::json::exception&) {
    line = "{}";
  }
  line += LINE_END;
  return line;
}

std::string_view firstLine(std::string_view received) {
  const std::size_t begin = received.find_first_not_of(LINE_END);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = received.find(LINE_END, begin);
  return received.substr(begin, end == std::string_view::npos ? end : end - begin);
}

}  // namespace quillmar
