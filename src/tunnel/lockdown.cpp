#include "core/log.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

// `s` as lockdown has it: a block where no connection is up, the kill switch on where one is.
TunnelState lockedDown(const TunnelState& s) {
  if (const auto* d = std::get_if<Disconnected>(&s))
    return Blocking{.lan = false, .since = d->since, .loc = d->loc};
  return withKillswitch(s, true);
}

}  // namespace

bool Tunnel::lockdown() {
  std::lock_guard g(lock);
  return lockdownOn;
}

TunnelState Tunnel::withoutConnection(Disconnected d, bool lan) const {
  if (!lockdownOn) return d;
  return Blocking{.lan = lan, .since = d.since, .loc = d.loc};
}

void Tunnel::settle(TunnelState idle) {
  if (const auto* block = std::get_if<Blocking>(&idle)) {
    if (enter(idle)) {
      log("lockdown: traffic blocked while no connection is up; turn lockdown off to lift it",
          LogLevel::warning);
      return;
    }
    // Whatever of before is still loaded blocks more than nothing.
    commit(Disconnected{.killswitch = true, .since = block->since, .loc = block->loc});
    return;
  }
  // A removal that fails is owed and tried again by the watchdog; the connection is gone all the
  // same, so the status no longer claims it.
  removeFirewall();
  commit(std::move(idle));
}

Answer<bool> Tunnel::setLockdown(bool on) {
  resumeRetry.reset();
  const TunnelState before = snapshot();
  if (on == lockdownOn) return on;
  if (on) {
    const TunnelState locked = lockedDown(before);
    if (!applyRules(locked)) return Refusal{LOCKDOWN_NOT_SET};
    commit(locked, true);
    log("lockdown on: traffic is blocked whenever no connection is up, and every connection has the kill "
        "switch");
    return true;
  }
  // The block goes with it; a connection keeps its kill switch until the user turns it off.
  if (const auto* block = std::get_if<Blocking>(&before)) {
    removeFirewall();
    commit(Disconnected{.killswitch = true, .since = block->since, .loc = block->loc}, false);
  } else {
    commit(before, false);
  }
  log("lockdown off");
  return false;
}

}  // namespace quillmar
