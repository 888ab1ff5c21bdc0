#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/tail.hpp"

namespace quillmar::test {

// The last 40 non-empty lines of all of `text`, the way a reader of the whole file finds them.
inline std::string wholeFileTail(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  std::string out;
  for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : "\n") + lines[i];
  return out;
}

// `text` from its byte `at` on, without the rest of a character cut there.
inline std::string_view cutAt(std::string_view text, std::size_t at) {
  text.remove_prefix(at);
  while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  return text;
}

// What "logs" shows of a file: the tail of its last TAIL_WINDOW bytes, of which the last
// TAIL_MOST bytes.
inline std::string boundedTail(std::string_view text) {
  const std::string lines =
      wholeFileTail(text.size() > TAIL_WINDOW ? cutAt(text, text.size() - TAIL_WINDOW) : text);
  return std::string(lines.size() > TAIL_MOST ? cutAt(lines, lines.size() - TAIL_MOST) : lines);
}

}  // namespace quillmar::test
