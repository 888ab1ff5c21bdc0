#include "directory/credentials.hpp"

#include <charconv>
#include <limits>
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

std::optional<std::int64_t> integral(double d) {
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double limit = 9223372036854775808.0;
  if (!(d >= -limit && d < limit) || d != static_cast<double>(static_cast<std::int64_t>(d)))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// An optional sign, digits and nothing else, within range.
std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;  // from_chars would take the second sign
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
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

std::int64_t num(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return 0;
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) return integral(v->get<double>()).value_or(0);
  if (v->is_string()) return decimal(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

}  // namespace quillmar
