#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quillmar {

// The member `key` of a JSON object, or none when it is missing; outside input is read leniently,
// so every caller decides what a missing member means.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Whether outside text holds a NUL byte. nlohmann's reader takes one for the end of its input, so
// a value followed by a NUL and anything at all would be read as that value alone: such text is
// turned away before it is read.
inline bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An integer given as a JSON number or as decimal text; 0 for none or anything else.
std::int64_t num(const nlohmann::json* v);

}  // namespace quillmar
