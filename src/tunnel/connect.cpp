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
// blocked until a connect succeeds, the kill switch goes off or the user disconnects. A block that
// cannot be loaded leaves the state of before, whose rules stay in force: a connection's comes
// back with the watchdog's restart.
Refusal Tunnel::refuseFailedConnect(const TunnelState& before, bool askedForKillswitch, Refusal refusal) {
  const auto* blocking = std::get_if<Blocking>(&before);
  const Connection* connection = connectionOf(before);
  // The status goes on showing the connection that ended.
  const TunnelStatus shown = statusOf(before);
  if (!blocking && !lockdownOn && !(connection && (killswitchOf(before) || askedForKillswitch))) {
    // A removal that fails is owed and tried again, as after a disconnect.
    removeFirewall();
    commit(Disconnected{.killswitch = killswitchOf(before), .since = shown.since, .loc = shown.loc});
    return refusal;
  }
  const bool lan = blocking ? blocking->lan : connection && connection->lan;
  if (!enter(Blocking{.lan = lan, .since = shown.since, .loc = shown.loc})) return refusal;
  if (lockdownOn)
    log("lockdown: traffic blocked after the failed connect; connect, or turn lockdown off to lift it",
        LogLevel::warning);
  else
    log("kill switch: traffic blocked after the failed connect; connect, turn the kill switch off or "
        "disconnect to lift it",
        LogLevel::warning);
  return refusal;
}

// While the rules in force are a block (after a failed connect, or a restart under the kill
// switch), only the address where the list was last reached is let out: the fetch goes there,
// without a name look-up that the block would hold up.
ServerDirectory::Via Tunnel::fetchRoute() {
  const TunnelState now = snapshot();
  const bool blocked =
      std::holds_alternative<Blocking>(now) || (std::holds_alternative<Restarting>(now) && killswitchOf(now));
  return blocked ? ServerDirectory::Via::lastReached : ServerDirectory::Via::lookUp;
}

// Where the list was reached is kept at once: a start after the daemon's end lets it out too.
std::shared_ptr<const ServerList> Tunnel::fetchList(const std::string& iid) {
  std::shared_ptr<const ServerList> list = servers.fetchServers(iid, fetchRoute());
  kept.keep(keptOf(snapshot()));
  return list;
}

Answer<> Tunnel::connect(const std::string& iid, const std::string& locId, const Opts& o) {
  resumeRetry.reset();
  return open(WantedConnection{.iid = iid, .loc = locId, .opts = o});
}

Answer<> Tunnel::open(const WantedConnection& w) {
  const std::string& iid = w.iid;
  const std::string& locId = w.loc;
  // Under lockdown nothing may leave outside the tunnel: every connection has the kill switch.
  Opts o = w.opts;
  o.killswitch = o.killswitch || lockdownOn;
  const auto list = fetchList(iid);
  if (stopping) return Refusal{HELPER_STOPPING};
  if (!list) return Refusal{NO_SERVER_LIST};

  const std::optional<std::size_t> record = findLocation(*list, locId);
  if (!record) return Refusal{UNKNOWN_LOCATION};

  const Outcome<Credentials> credentials = credentialsIn(*list, settings.obfKey);
  if (!credentials) {
    log("no access for this device: " + credentials.error(), LogLevel::failure);
    return Refusal{NO_ACCESS};
  }

  // The engine refuses a port that does not fit 16 bits, and starting it would first stop the
  // working engine.
  const Endpoint endpoint = list->endpoint(*record);
  if (endpoint.host.empty() || endpoint.port <= 0 || endpoint.port > 65535)
    return Refusal{LOCATION_UNAVAILABLE};
  const Outcome<std::string> address = resolveIpv4(endpoint.host, stopping);
  if (stopping) return Refusal{HELPER_STOPPING};
  if (!address) {
    log("location unavailable: " + address.error(), LogLevel::failure);
    return Refusal{LOCATION_UNAVAILABLE};
  }

  const auto config =
      serialise(engineConfig(*address, endpoint.port, credentials->user, credentials->pass, o));
  if (!config) return Refusal{CONFIG_ERROR};

  // Found out before the working engine is stopped.
  if (const Answer<> written = engine.writeConfig(*config); !written) return written;
  const TunnelState before = snapshot();
  // From here on the connect ends in a state that wants this connection, or in none that wants any.
  const std::int64_t since = w.since != 0 ? w.since : secondsNow();
  wanted = WantedConnection{.iid = iid, .loc = locId, .opts = o, .since = since};
  if (const Answer<> started = engine.launch(); !started)
    return refuseFailedConnect(before, o.killswitch, Refusal{started.error()});

  Connected connected{.connection = {.since = since,
                                     .loc = locId,
                                     .serverIP = *address,
                                     .lan = o.discoverLan,
                                     .cfg = std::make_shared<const std::string>(*config)},
                      .killswitch = o.killswitch};
  // Without the kill switch the connection goes ahead with only the failure logged; with it, a
  // connection the rules do not confine is not made.
  if (!enter(connected)) {
    if (o.killswitch) {
      engine.stop();
      return refuseFailedConnect(before, o.killswitch, Refusal{KILLSWITCH_NOT_SET});
    }
    commit(std::move(connected));
  }
  log("connected " + locId + " via " + endpoint.host + ":" + std::to_string(endpoint.port));
  return {};
}

Answer<std::vector<Location>> Tunnel::locations(const std::string& iid) {
  const auto list = fetchList(iid);
  if (stopping) return Refusal{HELPER_STOPPING};
  if (!list) return Refusal{NO_SERVER_LIST};
  return locationsIn(*list);
}

}  // namespace quillmar
