#include "directory/records.hpp"

#include <unordered_set>

#include "core/host.hpp"
#include "core/json.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Missing and non-string members both give "", which `chooseEndpoint` takes as no own host.
std::string stringMember(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The records of the list's "servers"; none when it is not an array of objects only.
const json* records(const json& list) {
  const json* servers = member(list, "servers");
  if (!servers || !servers->is_array()) return nullptr;
  for (const json& record : *servers)
    if (!record.is_object()) return nullptr;
  return servers;
}

const std::string* idOf(const json& record) {
  const json* id = member(record, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const json* findLocation(const json& list, const std::string& locId) {
  const json* servers = records(list);
  if (!servers) return nullptr;
  for (const json& record : *servers) {
    const std::string* id = idOf(record);
    if (id && *id == locId) return &record;
  }
  return nullptr;
}

std::vector<Location> locationsIn(const json& list) {
  std::vector<Location> found;
  const json* servers = records(list);
  if (!servers) return found;
  std::unordered_set<std::string_view> seen;
  for (const json& record : *servers) {
    const std::string* id = idOf(record);
    if (id && seen.insert(*id).second) found.push_back({*id, usable(chooseEndpoint(list, record))});
  }
  return found;
}

bool usable(const Endpoint& e) {
  return e.port > 0 && e.port <= 65535 && (dottedQuad(e.host) || dnsName(e.host));
}

Endpoint chooseEndpoint(const json& list, const json& record) {
  Endpoint e{stringMember(list, "proxy_host"), num(member(record, "socks_port"))};
  const std::string dhost = stringMember(record, "dhost");
  const std::int64_t dsport = num(member(record, "dsport"));
  // Replaced only as a pair: a `dhost` with `dsport` 0 keeps both `proxy_host` and `socks_port`.
  if (!dhost.empty() && dsport > 0) e = {dhost, dsport};
  return e;
}

Outcome<Credentials> credentialsIn(const json& list, const ObfKey& key) {
  const json* px = member(list, "px");
  if (!px || !px->is_string()) return Failure{"the server list has no \"px\" text"};
  return deobf(px->get_ref<const std::string&>(), key);
}

}  // namespace quillmar
