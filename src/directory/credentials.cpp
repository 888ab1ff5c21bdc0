#include "directory/credentials.hpp"

#include <optional>

#include "core/text.hpp"

namespace quillmar {
namespace {

// The value of a standard Base64 character, or -1 for anything outside the alphabet.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: whole groups of four, "=" only as the padding of the last group, and unused
// bits of the last character zero, so every byte string has exactly one accepted spelling.
std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  const std::string_view body = s.substr(0, s.size() - padding);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : body) {
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  if ((bits & ((1u << pending) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// A wrong scrambler key shows as text that is not UTF-8 or has no colon.
Outcome<Credentials> deobf(std::string_view s, const ObfKey& key) {
  std::optional<std::string> plain = base64Decode(s);
  if (!plain) return Failure{"\"px\" is not Base64"};
  for (std::size_t i = 0; i < plain->size(); ++i)
    (*plain)[i] = static_cast<char>((*plain)[i] ^ key[i % key.size()]);
  if (!validUtf8(*plain))
    return Failure{"\"px\" unscrambles to bytes that are not UTF-8 (is the scrambler key the service's?)"};
  const std::size_t colon = plain->find(':');
  if (colon == std::string::npos)
    return Failure{"\"px\" unscrambles to text without a colon (is the scrambler key the service's?)"};
  return Credentials{plain->substr(0, colon), plain->substr(colon + 1)};
}

}  // namespace quillmar
