#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>

#include "config/build_config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "directory/credentials.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

std::string stringMember(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The record of `locId` in the list's "servers"; a list with anything but objects holds none.
const json* findLocation(const json& list, const std::string& locId) {
  const json* servers = member(list, "servers");
  if (!servers || !servers->is_array()) return nullptr;
  for (const json& record : *servers)
    if (!record.is_object()) return nullptr;
  for (const json& record : *servers) {
    const json* id = member(record, "id");
    if (id && id->is_string() && id->get_ref<const std::string&>() == locId) return &record;
  }
  return nullptr;
}

struct Endpoint {
  std::string host;
  std::int64_t port = 0;
};

// The location's own host and port win when both are usable.
Endpoint chooseEndpoint(const json& list, const json& record) {
  Endpoint e{stringMember(list, "proxy_host"), num(member(record, "socks_port"))};
  const std::string dhost = stringMember(record, "dhost");
  const std::int64_t dsport = num(member(record, "dsport"));
  if (!dhost.empty() && dsport > 0) e = {dhost, dsport};
  return e;
}

// The engine would resolve a host name through its one DNS server, whose detour is that very
// proxy, so a name is resolved here to its first IPv4 address. Literals pass unchanged.
std::optional<std::string> ipv4Of(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

std::optional<std::string> serialise(const json& document) {
  try {
    return document.dump(2);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::int64_t secondsNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Reply Engine::connect(const std::string& iid, const std::string& locId, const Opts& o) {
  const auto list = servers.fetchServers(iid);
  if (stopping) return refusal(HELPER_STOPPING);
  if (!list) return refusal("No connection to server list");

  const json* record = findLocation(*list, locId);
  if (!record) return refusal("Unknown location");

  const json* px = member(*list, "px");
  const auto credentials =
      px && px->is_string() ? deobf(px->get_ref<const std::string&>(), settings.obfKey) : std::nullopt;
  if (!credentials) return refusal("No access for this device");

  // The engine refuses a port that does not fit 16 bits, and starting it would first stop the
  // working engine.
  const Endpoint endpoint = chooseEndpoint(*list, *record);
  if (endpoint.host.empty() || endpoint.port <= 0 || endpoint.port > 65535)
    return refusal("Location unavailable");
  const auto address = ipv4Of(endpoint.host);
  if (!address) return refusal("Location unavailable");

  const auto config =
      serialise(buildConfig(*address, endpoint.port, credentials->user, credentials->pass, o));
  if (!config) return refusal("config error");
  if (stopping) return refusal(HELPER_STOPPING);  // the name may have taken its time

  if (auto failure = startEngine(*config)) {
    {
      std::lock_guard g(lock);
      want = false;
      blocked = false;
    }
    pfRemove();
    return refusal(*failure);
  }

  {
    std::lock_guard g(lock);
    want = true;
    since = secondsNow();
    loc = locId;
    blocked = false;
    killswitch = o.killswitch;
    serverIP = *address;
    lan = o.discoverLan;
    cfg = *config;
  }
  pfSync();
  log("connected " + locId + " via " + endpoint.host + ":" + std::to_string(endpoint.port));
  return okReply();
}

}  // namespace quillmar
