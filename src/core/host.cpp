/*
 * Both checks consume a string_view from the left without copying it: one takes exactly four
 * numbers, the other takes label after label until no dot remains.
 */
#include "core/host.hpp"

namespace quillmar {
namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }
bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool label(std::string_view s) {
  constexpr std::size_t maxLabel = 63;
  if (s.empty() || s.size() > maxLabel || s.front() == '-' || s.back() == '-') return false;
  for (const char c : s)
    if (!asciiLetter(c) && !asciiDigit(c) && c != '-') return false;
  return true;
}

}  // namespace

bool dottedQuad(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 3 && asciiDigit(s[n])) value = value * 10 + (s[n++] - '0');
    // Three digits at most keep value within 999. In "1.2.3.4567" the 7 is left over and fails the
    // final empty test; "0" passes, "01" does not.
    if (n == 0 || value > 255 || (n > 1 && s.front() == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

bool dnsName(std::string_view s) {
  constexpr std::size_t maxName = 253;
  if (s.size() > maxName) return false;
  for (;;) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!label(part)) return false;
    // label has refused an empty part, so front() is valid here; "a." ends in an empty label and
    // never gets this far.
    if (dot == std::string_view::npos) return asciiLetter(part.front());
    s.remove_prefix(dot + 1);
  }
}

}  // namespace quillmar
