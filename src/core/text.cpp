#include "core/text.hpp"

#include <utf8proc.h>

namespace quillmar {
namespace {

// Walks the grapheme clusters of `text`, stopping after `limit` of them; returns how many it
// walked and, in `end`, the byte offset where the last one ends.
std::size_t walkGraphemes(std::string_view text, std::size_t limit, std::size_t& end) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t state = 0, previous = -1;
  std::size_t count = 0;
  utf8proc_ssize_t at = 0;
  end = 0;
  while (at < size) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(p + at, size - at, &cp);
    if (n <= 0) break;
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      if (count == limit) return count;
      ++count;
    }
    previous = cp;
    at += n;
    end = static_cast<std::size_t>(at);
  }
  return count;
}

}  // namespace

bool validUtf8(std::string_view bytes) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    if (*p < 0x80) {  // the common case needs no decoder
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t end;
  return walkGraphemes(text, static_cast<std::size_t>(-1), end);
}

std::string_view graphemePrefix(std::string_view text, std::size_t n) {
  std::size_t end;
  walkGraphemes(text, n, end);
  return text.substr(0, end);
}

std::string withoutEscapes(std::string_view text) {
  constexpr char ESC = '\x1b', BEL = '\x07';
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ESC) {
      out += text[i++];
      continue;
    }
    ++i;
    if (i == text.size()) break;
    const char kind = text[i];
    if (kind == '[') {  // control sequence: parameters, intermediates, one final byte
      ++i;
      while (i < text.size() && in(text[i], 0x30, 0x3f)) ++i;
      while (i < text.size() && in(text[i], 0x20, 0x2f)) ++i;
      if (i < text.size() && in(text[i], 0x40, 0x7e)) ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A control string runs to the string terminator (ESC \) or, as terminals accept, BEL.
      ++i;
      while (i < text.size() && text[i] != BEL &&
             !(text[i] == ESC && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size()) i += text[i] == BEL ? 1 : 2;
    } else {  // any other sequence: intermediates, then one final byte
      while (i < text.size() && in(text[i], 0x20, 0x2f)) ++i;
      if (i < text.size() && in(text[i], 0x30, 0x7e)) ++i;
    }
  }
  return out;
}

}  // namespace quillmar
