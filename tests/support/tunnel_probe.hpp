#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "tunnel/tunnel.hpp"

namespace quillmar {

inline void PrintTo(const TunnelStatus& s, std::ostream* os) {
  static const char* const phases[] = {"disconnected", "connected", "restarting", "blocking"};
  *os << phases[static_cast<int>(s.phase)] << " since " << s.since << " at \"" << s.loc << "\" killswitch "
      << s.killswitch;
}

// Reaches the tunnel's private steps and state, for tests only.
struct TunnelProbe {
  static void set(Tunnel& e, TunnelState s) {
    std::lock_guard g(e.lock);
    e.state = std::move(s);
  }
  static TunnelState state(Tunnel& e) { return e.snapshot(); }
  static std::shared_ptr<Child> proc(Tunnel& e) {
    std::lock_guard g(e.engine.lock);
    return e.engine.proc;
  }

  static Answer<> startEngine(Tunnel& e, const std::string& config) { return e.engine.start(config); }
  static void stopEngine(Tunnel& e) { e.engine.stop(); }
  // Puts in force the rules of the state as it stands.
  static Outcome<> applyRules(Tunnel& e) { return e.applyRules(e.snapshot()); }
};

}  // namespace quillmar
