#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/settings.hpp"

namespace quillmar {

struct Credentials {
  std::string user;
  std::string pass;
};

// Unscrambles the server list's "px" member; none when it is not a valid scrambled credential.
std::optional<Credentials> deobf(std::string_view s, const ObfKey& key);

// An integer given as a JSON number or as decimal text; 0 for none or anything else.
std::int64_t num(const nlohmann::json* v);

}  // namespace quillmar
