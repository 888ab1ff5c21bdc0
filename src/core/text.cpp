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

// Where the colour code or line erase at `at` ends (ESC [, digits, ';' or ':', then 'm' or 'K'); `at`
// when there is none there. Only these style or tidy a line without moving the cursor.
std::size_t styleEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i == text.size() || text[i] != '[') return at;
  for (++i; i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == ';' || text[i] == ':');
       ++i) {
  }
  return i < text.size() && (text[i] == 'm' || text[i] == 'K') ? i + 1 : at;
}

// The short names that C and the shell's printf give some control characters; none for the others.
const char* controlName(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '\x1b':
      return "\\e";
    default:
      return nullptr;
  }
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

std::string printable(std::string_view text, LineFeeds lineFeeds) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto hex = [](std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    out += HEX[value >> 4];
    out += HEX[value & 0xf];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\x1b') {
      const std::size_t end = styleEnd(text, i);
      if (end != i) {
        i = end;
        continue;
      }
    }
    if (c >= 0x80) {
      utf8proc_int32_t cp;
      const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      if (n <= 0) {
        hex(out, "\\x", c);
        ++i;
      } else {
        if (cp <= 0x9f)
          hex(out, "\\u00", static_cast<unsigned>(cp));
        else
          out.append(text.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
      }
      continue;
    }
    ++i;
    if ((c >= 0x20 && c < 0x7f) || c == '\t' || (c == '\n' && lineFeeds == LineFeeds::kept)) {
      out += static_cast<char>(c);
      continue;
    }
    const char* named = controlName(c);
    if (named)
      out += named;
    else
      hex(out, "\\x", c);
  }
  return out;
}

}  // namespace quillmar
