#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Whether `bytes` is valid UTF-8.
bool validUtf8(std::string_view bytes);

// The number of user-perceived characters (extended grapheme clusters) of valid UTF-8 text.
std::size_t graphemeCount(std::string_view text);

// The first `n` user-perceived characters of valid UTF-8 text.
std::string_view graphemePrefix(std::string_view text, std::size_t n);

// `text` without its terminal escape sequences (colours, cursor movement, window titles).
std::string withoutEscapes(std::string_view text);

// Calls `f` with every non-empty line of `text`; stops early when `f` returns true.
template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty() && f(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace quillmar
