#include "control/protocol.hpp"

namespace quillmar {
namespace {

bool permitted(unsigned char c, std::string_view extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
}

}  // namespace

bool validToken(std::string_view s, std::ptrdiff_t max, std::string_view extra) {
  // Only ASCII passes, so bytes and characters count the same.
  if (s.empty() || static_cast<std::ptrdiff_t>(s.size()) > max) return false;
  for (const char c : s)
    if (!permitted(static_cast<unsigned char>(c), extra)) return false;
  return true;
}

}  // namespace quillmar
