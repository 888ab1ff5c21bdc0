#include "tunnel/tunnel.hpp"

#include <utility>

#include "core/log.hpp"
#include "tunnel/tun.hpp"

namespace quillmar {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang deduces no aggregate's template arguments without this.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const Connection* connectionOf(const TunnelState& s) {
  if (const auto* c = std::get_if<Connected>(&s)) return &c->connection;
  if (const auto* r = std::get_if<Restarting>(&s)) return &r->connection;
  return nullptr;
}

bool killswitchOf(const TunnelState& s) {
  return std::visit(
      Overloaded{[](const Blocking&) { return true; }, [](const auto& p) { return p.killswitch; }}, s);
}

Tunnel::Tunnel(const Settings& s, ToolRunner r) : Tunnel(s, r, firewall::makeBackend(s, r)) {}

Tunnel::Tunnel(const Settings& s, ToolRunner r, std::unique_ptr<firewall::Backend> f)
    : settings(s),
      tools(std::move(r)),
      filter(std::move(f)),
      servers(s),
      engine(s, stopping, [this] { return tunInterface().has_value(); }),
      kept(s.run + "/" + KEPT_STATE_FILE) {}

Tunnel::~Tunnel() = default;

std::optional<std::string> Tunnel::tunInterface() const { return findTunInterface(settings, tools); }

TunnelState Tunnel::snapshot() {
  std::lock_guard g(lock);
  return state;
}

void Tunnel::commit(TunnelState now) { commit(std::move(now), lockdownOn); }

void Tunnel::commit(TunnelState now, bool lockdown) {
  // A connection up is what a resume is for: the count of those that failed starts again.
  if (std::holds_alternative<Connected>(now)) failedResumes = 0;
  {
    std::lock_guard g(lock);
    state = std::move(now);
    lockdownOn = lockdown;
  }
  kept.keep(keptOf(state));
}

KeptState Tunnel::keptOf(const TunnelState& s) const {
  const bool killswitch = killswitchOf(s);
  if (std::holds_alternative<Disconnected>(s) || !wanted)
    return {.killswitch = killswitch, .lockdown = lockdownOn, .reached = servers.reached()};
  // The kill switch as it is now, which a resume connects with, whatever the connect asked.
  WantedConnection connection = *wanted;
  connection.opts.killswitch = killswitch;
  return {.connection = std::move(connection),
          .killswitch = killswitch,
          .lockdown = lockdownOn,
          .failedResumes = failedResumes,
          .reached = servers.reached()};
}

TunnelStatus statusOf(const TunnelState& s) {
  return std::visit(
      Overloaded{
          [](const Disconnected& d) {
            return TunnelStatus{
                .phase = Phase::disconnected, .since = d.since, .loc = d.loc, .killswitch = d.killswitch};
          },
          [](const Connected& c) {
            return TunnelStatus{.phase = Phase::connected,
                                .since = c.connection.since,
                                .loc = c.connection.loc,
                                .killswitch = c.killswitch};
          },
          [](const Restarting& r) {
            return TunnelStatus{.phase = Phase::restarting,
                                .since = r.connection.since,
                                .loc = r.connection.loc,
                                .killswitch = r.killswitch};
          },
          [](const Blocking& b) {
            return TunnelStatus{.phase = Phase::blocking, .since = b.since, .loc = b.loc, .killswitch = true};
          },
      },
      s);
}

TunnelStatus Tunnel::status() {
  // Every I/O thread asks here: only what the status reports is copied under the lock, so that
  // the threads do not queue behind each other.
  std::lock_guard g(lock);
  return statusOf(state);
}

TunnelState withKillswitch(TunnelState s, bool on) {
  if (const auto* b = std::get_if<Blocking>(&s))
    return on ? s : TunnelState{Disconnected{.killswitch = false, .since = b->since, .loc = b->loc}};
  std::visit(Overloaded{[](Blocking&) {}, [on](auto& phase) { phase.killswitch = on; }}, s);
  return s;
}

void Tunnel::disconnect() {
  resumeRetry.reset();
  const TunnelState before = snapshot();
  engine.stop();
  wanted.reset();
  const Connection* connection = connectionOf(before);
  const auto* block = std::get_if<Blocking>(&before);
  settle(withoutConnection(Disconnected{.killswitch = killswitchOf(before)},
                           connection ? connection->lan : block && block->lan));
  log("disconnected");
}

void Tunnel::leaveForRestart() {
  engine.stop();
  // The connection's rules stay in force, and the kept state as it is, for the next start.
  const TunnelState now = snapshot();
  if (const auto* c = std::get_if<Connected>(&now))
    commit(Restarting{.connection = c->connection, .killswitch = c->killswitch});
}

void Tunnel::beginStop() {
  stopping = true;
  servers.abort();
}

Answer<bool> Tunnel::setKillswitch(bool on) {
  resumeRetry.reset();
  if (lockdownOn) {
    if (!on) log("lockdown is on: the kill switch stays on", LogLevel::warning);
    return true;
  }
  const TunnelState before = snapshot();
  const TunnelState wanted = withKillswitch(before, on);
  if (std::holds_alternative<Disconnected>(before)) {
    // No rules are in force, so none can fail to be; a removal owed is tried once more.
    removeFirewall();
    commit(wanted);
    return on;
  }
  if (!enter(wanted)) return Refusal{KILLSWITCH_NOT_SET};
  return on;
}

// A wanted engine that died is restarted with the configuration of the last connect; until one
// runs again, the status reports the restart. The rules stay those of the connection meanwhile.
void Tunnel::watchdog() {
  if (resumeRetry && std::chrono::steady_clock::now() >= resumeRetry->next && !stopping) return resume();
  const TunnelState now = snapshot();
  // Its ending is empty when the last restart could not start one: that failure is logged.
  const EngineProcess::Look engineNow = engine.look();
  if (std::holds_alternative<Disconnected>(now)) {
    if (lockdownOn)
      settle(withoutConnection(std::get<Disconnected>(now), false));
    else if (removalOwed)
      removeFirewall();
  }
  const Connection* connection = connectionOf(now);
  // A resume that has not started its engine yet has no configuration to restart with; its
  // connect ends the restart, one way or the other.
  if (!connection || !connection->cfg || stopping) return;
  const bool killswitch = killswitchOf(now);
  if (!engineNow.running) {
    if (!engineNow.ending.empty()) log("engine " + engineNow.ending, LogLevel::warning);
    log("engine died — restarting", LogLevel::warning);
    Restarting restarting{.connection = *connection, .killswitch = killswitch};
    // Under the kill switch the restart's rules let the server list out besides the connection's,
    // loaded once per restart. Should they not load, the connection's stay, which let out less.
    const bool loadsRules = killswitch && std::holds_alternative<Connected>(now);
    if (!loadsRules || !enter(restarting)) commit(std::move(restarting));
    if (!engine.start(*connection->cfg)) return;
  } else if (std::holds_alternative<Connected>(now)) {
    return;
  }
  // A restart whose rules did not load stays a restart, and the next round loads them again.
  enter(Connected{.connection = *connection, .killswitch = killswitch});
}

}  // namespace quillmar
