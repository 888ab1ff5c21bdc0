#include <chrono>
#include <optional>

#include "config/engine_config.hpp"
#include "core/log.hpp"
#include "directory/records.hpp"
#include "tunnel/resolve.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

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
Failure Tunnel::refuseFailedConnect(const ConnectionState& before, bool askedForKillswitch,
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
    removeFirewall();
    return Failure{error};
  }
  if (syncFirewall()) {
    log("kill switch: traffic blocked after the failed connect; connect, turn the kill switch off or "
        "disconnect "
        "to lift it",
        LogLevel::warning);
    return Failure{error};
  }
  // The rules of before stay loaded; the status claims no block that is not in force.
  {
    std::lock_guard g(lock);
    state.blocked = false;
    state.killswitch = before.killswitch;
  }
  return Failure{error};
}

Outcome<> Tunnel::connect(const std::string& iid, const std::string& locId, const Opts& o) {
  const auto list = servers.fetchServers(iid);
  if (stopping) return Failure{HELPER_STOPPING};
  if (!list) return Failure{"No connection to server list"};

  const std::optional<std::size_t> record = findLocation(*list, locId);
  if (!record) return Failure{"Unknown location"};

  const Outcome<Credentials> credentials = credentialsIn(*list, settings.obfKey);
  if (!credentials) {
    log("no access for this device: " + credentials.error(), LogLevel::failure);
    return Failure{"No access for this device"};
  }

  // The engine refuses a port that does not fit 16 bits, and starting it would first stop the
  // working engine.
  const Endpoint endpoint = list->endpoint(*record);
  if (endpoint.host.empty() || endpoint.port <= 0 || endpoint.port > 65535)
    return Failure{"Location unavailable"};
  const Outcome<std::string> address = ipv4Of(endpoint.host, stopping);
  if (stopping) return Failure{HELPER_STOPPING};
  if (!address) {
    log("location unavailable: " + address.error(), LogLevel::failure);
    return Failure{"Location unavailable"};
  }

  const auto config =
      serialise(engineConfig(*address, endpoint.port, credentials->user, credentials->pass, o));
  if (!config) return Failure{"config error"};

  const ConnectionState before = snapshot();
  if (const Outcome<> started = engine.start(*config); !started)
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
    engine.stop();
    return refuseFailedConnect(before, o.killswitch, KILLSWITCH_NOT_SET);
  }
  {
    std::lock_guard g(lock);
    state = std::move(connected);
  }
  log("connected " + locId + " via " + endpoint.host + ":" + std::to_string(endpoint.port));
  return {};
}

Outcome<std::vector<Location>> Tunnel::locations(const std::string& iid) {
  const auto list = servers.fetchServers(iid);
  if (stopping) return Failure{HELPER_STOPPING};
  if (!list) return Failure{"No connection to server list"};
  return locationsIn(*list);
}

}  // namespace quillmar
