#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/tunnel.hpp"

namespace quillmar {

// Reaches the engine's private steps and state, for tests only.
struct TunnelProbe {
  static void set(Tunnel& e, ConnectionState s) {
    std::lock_guard g(e.lock);
    e.state = std::move(s);
  }
  static ConnectionState state(Tunnel& e) { return e.snapshot(); }
  static std::shared_ptr<Child> proc(Tunnel& e) {
    std::lock_guard g(e.lock);
    return e.proc;
  }

  static Outcome<> startEngine(Tunnel& e, const std::string& config) { return e.startEngine(config); }
  static void stopEngine(Tunnel& e) { e.stopEngine(); }
  static Outcome<> syncFirewall(Tunnel& e) { return e.syncFirewall(); }
};

}  // namespace quillmar
