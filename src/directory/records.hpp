#pragma once

// Readers of the server list's records: what a connect takes from the list.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/location.hpp"
#include "core/outcome.hpp"
#include "core/settings.hpp"
#include "directory/credentials.hpp"
#include "directory/server_list.hpp"

namespace quillmar {

// The first location of the list whose id is `locId`.
std::optional<std::size_t> findLocation(const ServerList& list, const std::string& locId);

// The locations a connect can find in the list, in its order: each record's id once (a connect
// takes the first record of an id), with whether its endpoint is usable. Records without a text id
// are left out, and a list with anything but objects in "servers" holds none, as for findLocation.
std::vector<Location> locationsIn(const ServerList& list);

// Whether a connect can go on with `e`: a host in a form the helper takes and a port from 1 to
// 65535. Whether a host name resolves only a connect finds out.
bool usable(const Endpoint& e);

// The proxy credentials of the list; a failure, which never holds the credential, when it has none.
Outcome<Credentials> credentialsIn(const ServerList& list, const ObfKey& key);

}  // namespace quillmar
