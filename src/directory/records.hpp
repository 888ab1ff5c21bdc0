#pragma once

// Readers of the server list's records: what a connect takes from the list.

#include <cstddef>
#include <optional>
#include <string>

#include "core/outcome.hpp"
#include "core/settings.hpp"
#include "directory/credentials.hpp"
#include "directory/server_list.hpp"

namespace quillmar {

// The first location of the list whose id is `locId`.
std::optional<std::size_t> findLocation(const ServerList& list, const std::string& locId);

// The proxy credentials of the list; a failure, which never holds the credential, when it has none.
Outcome<Credentials> credentialsIn(const ServerList& list, const ObfKey& key);

}  // namespace quillmar
