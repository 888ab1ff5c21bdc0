#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/outcome.hpp"
#include "core/settings.hpp"

namespace quillmar {

struct Credentials {
  std::string user;
  std::string pass;
};

// Unscrambles the server list's "px" member; a failure when it is not a valid scrambled
// credential says why (not strict standard Base64, or unscrambled not UTF-8 text or without a colon
// between user name and password) and never holds a byte of it.
Outcome<Credentials> deobf(std::string_view s, const ObfKey& key);

}  // namespace quillmar
