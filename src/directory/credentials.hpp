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

// Why a "px" holds no credential.
enum class PxFault {
  notBase64,  // not strict standard Base64
  notUtf8,    // unscrambled, not UTF-8 text
  noColon,    // unscrambled, no colon between user name and password
};

// Unscrambles the server list's "px" member; none when it is not a valid scrambled credential,
// with the reason in `fault` when one is given.
std::optional<Credentials> deobf(std::string_view s, const ObfKey& key, PxFault* fault = nullptr);

// An integer given as a JSON number or as decimal text; 0 for none or anything else.
std::int64_t num(const nlohmann::json* v);

}  // namespace quillmar
