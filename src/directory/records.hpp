#pragma once

// Readers of the server list's records: what a connect takes from the list.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/location.hpp"
#include "core/outcome.hpp"
#include "core/settings.hpp"
#include "directory/credentials.hpp"

namespace quillmar {

struct Endpoint {
  std::string host;
  std::int64_t port = 0;
};

// The record of `locId` in the list's "servers"; a list with anything but objects holds none.
const nlohmann::json* findLocation(const nlohmann::json& list, const std::string& locId);

// Where the proxy of `record` is: the location's own host and port win when both are usable.
Endpoint chooseEndpoint(const nlohmann::json& list, const nlohmann::json& record);

// The locations a connect can find in the list, in its order: each record's id once (a connect
// takes the first record of an id), with whether its endpoint is usable. Records without a text id
// are left out, and a list with anything but objects in "servers" holds none, as for findLocation.
std::vector<Location> locationsIn(const nlohmann::json& list);

// Whether a connect can go on with `e`: a host in a form the helper takes and a port from 1 to
// 65535. Whether a host name resolves only a connect finds out.
bool usable(const Endpoint& e);

// The proxy credentials of the list; a failure, which never holds the credential, when it has none.
Outcome<Credentials> credentialsIn(const nlohmann::json& list, const ObfKey& key);

}  // namespace quillmar
