#include "directory/records.hpp"

#include <unordered_set>

#include "core/host.hpp"

namespace quillmar {

std::optional<std::size_t> findLocation(const ServerList& list, const std::string& locId) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list.id(i) == locId) return i;
  return std::nullopt;
}

std::vector<Location> locationsIn(const ServerList& list) {
  std::vector<Location> found;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view id = list.id(i);
    if (seen.insert(id).second) found.push_back({std::string(id), usable(list.endpoint(i))});
  }
  return found;
}

bool usable(const Endpoint& e) {
  return e.port > 0 && e.port <= 65535 && (dottedQuad(e.host) || dnsName(e.host));
}

Outcome<Credentials> credentialsIn(const ServerList& list, const ObfKey& key) {
  if (!list.px()) return Failure{"the server list has no \"px\" text"};
  return deobf(*list.px(), key);
}

}  // namespace quillmar
