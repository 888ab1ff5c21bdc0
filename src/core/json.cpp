#include "core/json.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quillmar {
namespace {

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
