/*
 * Static passthroughs to a tunnel engine's private members. Writing the state and reading the
 * process take the engine's own lock here; the other calls go straight to the engine's methods
 * without taking it.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/engine.hpp"

namespace quillmar {

// Reaches the engine's private steps and state, for tests only.
struct EngineProbe {
  static void set(Engine& e, ConnectionState s) {
    std::lock_guard g(e.lock);
    e.state = std::move(s);
  }
  static ConnectionState state(Engine& e) { return e.snapshot(); }
  static std::shared_ptr<Child> proc(Engine& e) {
    std::lock_guard g(e.lock);
    return e.proc;
  }

  static Outcome<> startEngine(Engine& e, const std::string& config) { return e.startEngine(config); }
  static void stopEngine(Engine& e) { e.stopEngine(); }
  static Outcome<> syncFirewall(Engine& e) { return e.syncFirewall(); }
};

}  // namespace quillmar
