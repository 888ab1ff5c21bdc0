#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tunnel/engine.hpp"

namespace quillmar {

// Reaches the engine's private steps and fields, for tests only.
struct EngineProbe {
  struct Fields {
    bool want = false;
    bool killswitch = false;
    std::string serverIP;
    bool lan = false;
    std::optional<std::string> cfg;
  };

  static void set(Engine& e, const Fields& f) {
    std::lock_guard g(e.lock);
    e.want = f.want;
    e.killswitch = f.killswitch;
    e.serverIP = f.serverIP;
    e.lan = f.lan;
    e.cfg = f.cfg;
  }
  static bool blocked(Engine& e) {
    std::lock_guard g(e.lock);
    return e.blocked;
  }
  static std::shared_ptr<Child> proc(Engine& e) {
    std::lock_guard g(e.lock);
    return e.proc;
  }
  static std::optional<std::string>& pfToken(Engine& e) { return e.pfToken; }

  static Outcome<> startEngine(Engine& e, const std::string& config) { return e.startEngine(config); }
  static void stopEngine(Engine& e) { e.stopEngine(); }
  static void pfSync(Engine& e) { e.pfSync(); }
};

}  // namespace quillmar
