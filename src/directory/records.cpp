/*
 * Looks members up in a parsed server list without changing it: the record found by id supplies
 * the ports and an optional own host, the list itself the shared host and credentials.
 */
#include "directory/records.hpp"

#include "core/json.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Missing and non-string members both give "", which `chooseEndpoint` takes as no own host.
std::string stringMember(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// The result points into `list`, so it must not outlive it; among duplicate ids the first wins.
const json* findLocation(const json& list, const std::string& locId) {
  const json* servers = member(list, "servers");
  if (!servers || !servers->is_array()) return nullptr;
  // A separate pass, so a non-object after the match rejects the list too.
  for (const json& record : *servers)
    if (!record.is_object()) return nullptr;
  for (const json& record : *servers) {
    const json* id = member(record, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == locId) return &record;
  }
  return nullptr;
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
