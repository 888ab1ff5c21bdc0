#pragma once

#include <algorithm>
#include <string_view>

namespace quillmar::test {

// How deeply the arrays and objects of a JSON text nest, strings skipped: the plain scan the
// server-list reader's depth limit is checked and measured against.
inline int jsonNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace quillmar::test
