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
  static void set(Tunnel& tunnel, TunnelState s) {
    std::lock_guard g(tunnel.lock);
    tunnel.state = std::move(s);
  }
  static TunnelState state(Tunnel& tunnel) { return tunnel.snapshot(); }
  static std::shared_ptr<Child> proc(Tunnel& tunnel) {
    std::lock_guard g(tunnel.engine.lock);
    return tunnel.engine.proc;
  }

  static Answer<> startEngine(Tunnel& tunnel, const std::string& config) {
    return tunnel.engine.start(config);
  }
  static void stopEngine(Tunnel& tunnel) { tunnel.engine.stop(); }
  // Puts in force the rules of the state as it stands.
  static Outcome<> applyRules(Tunnel& tunnel) { return tunnel.applyRules(tunnel.snapshot()); }
};

}  // namespace quillmar
