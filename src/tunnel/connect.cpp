#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/engine_config.hpp"
#include "core/host.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "directory/credentials.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds RESOLVE_LIMIT{5};
// How often a resolution that takes its time looks whether the daemon is stopping.
constexpr std::chrono::milliseconds STOP_CHECK{100};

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

// The first IPv4 address of the name `host`.
Outcome<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return Failure{host + " has no IPv4 address"};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

// What `resolve` gives within `limit`; a failure when it takes longer or `stopping` is set
// meanwhile. A resolution that outlasts the wait is left to finish on its own thread, which alone
// keeps what it still needs.
Outcome<std::string> resolveWithin(const std::string& host, std::chrono::milliseconds limit,
                                   const std::atomic<bool>& stopping) {
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome<std::string>> address;
  };
  const auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    Outcome<std::string> address = resolve(host);
    const std::lock_guard g(lookup->mutex);
    lookup->address = std::move(address);
    lookup->done.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock g(lookup->mutex);
  while (!lookup->done.wait_for(g, STOP_CHECK, [&] { return lookup->address.has_value(); }))
    if (stopping || std::chrono::steady_clock::now() >= deadline)
      return Failure{host + " was not resolved within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"};
  return *lookup->address;
}

// The engine would resolve a host name through its one DNS server, whose detour is that very
// proxy, so a name is resolved here to its first IPv4 address. Literals pass unchanged. Only the
// strict forms are taken: the resolver reads "1.2.3" as 1.2.0.3 and stops reading at a NUL byte.
// A failure at once when `stopping` is set.
Outcome<std::string> ipv4Of(const std::string& host, const std::atomic<bool>& stopping) {
  if (dottedQuad(host)) return host;
  if (!dnsName(host))  // its bytes stay out of the log
    return Failure{"the proxy host is neither an IPv4 address nor a host name"};
  return resolveWithin(host, RESOLVE_LIMIT, stopping);
}

// The proxy credentials of the list; a failure, which never holds the credential, when it has none.
Outcome<Credentials> credentialsIn(const json& list, const ObfKey& key) {
  const json* px = member(list, "px");
  if (!px || !px->is_string()) return Failure{"the server list has no \"px\" text"};
  return deobf(px->get_ref<const std::string&>(), key);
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

// The engine is stopped by now, the working one of before included. Traffic that the kill switch
// kept in the tunnel, or that this connect asked it to, must not flow outside it now: it stays
// blocked until a connect succeeds, the kill switch goes off or the user disconnects.
Reply Engine::refuseFailedConnect(const ConnectionState& before, bool askedForKillswitch,
                                  const std::string& error) {
  const bool blockInForce = !before.want && before.blocked;
  const bool block = blockInForce || (before.want && (before.killswitch || askedForKillswitch));
  {
    std::lock_guard g(lock);
    state.want = false;
    state.blocked = block;
    if (block) state.killswitch = true;
  }
  if (!block) {
    pfRemove();
    return refusal(error);
  }
  if (pfSync()) {
    log("kill switch: traffic blocked after the failed connect; connect, turn the kill switch off or "
        "disconnect "
        "to lift it");
    return refusal(error);
  }
  // The rules of before stay loaded; the status claims no block that is not in force.
  {
    std::lock_guard g(lock);
    state.blocked = false;
    state.killswitch = before.killswitch;
  }
  return refusal(error);
}

Reply Engine::connect(const std::string& iid, const std::string& locId, const Opts& o) {
  const auto list = servers.fetchServers(iid);
  if (stopping) return refusal(HELPER_STOPPING);
  if (!list) return refusal("No connection to server list");

  const json* record = findLocation(*list, locId);
  if (!record) return refusal("Unknown location");

  const Outcome<Credentials> credentials = credentialsIn(*list, settings.obfKey);
  if (!credentials) {
    log("no access for this device: " + credentials.error());
    return refusal("No access for this device");
  }

  // The engine refuses a port that does not fit 16 bits, and starting it would first stop the
  // working engine.
  const Endpoint endpoint = chooseEndpoint(*list, *record);
  if (endpoint.host.empty() || endpoint.port <= 0 || endpoint.port > 65535)
    return refusal("Location unavailable");
  const Outcome<std::string> address = ipv4Of(endpoint.host, stopping);
  if (stopping) return refusal(HELPER_STOPPING);
  if (!address) {
    log("location unavailable: " + address.error());
    return refusal("Location unavailable");
  }

  const auto config =
      serialise(engineConfig(*address, endpoint.port, credentials->user, credentials->pass, o));
  if (!config) return refusal("config error");

  const ConnectionState before = snapshot();
  if (const Outcome<> started = startEngine(*config); !started)
    return refuseFailedConnect(before, o.killswitch, started.error());

  ConnectionState connected{.want = true,
                            .since = secondsNow(),
                            .loc = locId,
                            .blocked = false,
                            .killswitch = o.killswitch,
                            .serverIP = *address,
                            .lan = o.discoverLan,
                            .cfg = std::make_shared<const std::string>(*config)};
  // Without the kill switch the connection goes ahead with only the failure logged; with it, a
  // connection the rules do not confine is not made.
  if (!syncRules(connected) && o.killswitch) {
    stopEngine();
    return refuseFailedConnect(before, o.killswitch, KILLSWITCH_NOT_SET);
  }
  {
    std::lock_guard g(lock);
    state = std::move(connected);
  }
  log("connected " + locId + " via " + endpoint.host + ":" + std::to_string(endpoint.port));
  return okReply();
}

}  // namespace quillmar
