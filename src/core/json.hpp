#pragma once

#include <nlohmann/json.hpp>

namespace quillmar {

// The member `key` of a JSON object, or none when it is missing; outside input is read leniently,
// so every caller decides what a missing member means.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace quillmar
