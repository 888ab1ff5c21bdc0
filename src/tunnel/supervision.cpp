// Placeholder until engine supervision lands.
#include "tunnel/engine.hpp"

namespace quillmar {

std::optional<std::string> Engine::startEngine(const std::string&) { return "VPN engine failed to start"; }
void Engine::stopEngine() {}
std::optional<std::string> Engine::tunInterface() const { return std::nullopt; }
void Engine::watchdog() {}
std::optional<std::string> tunInterfaceIn(std::string_view) { return std::nullopt; }
void endStaleEngine(const Settings&) {}

}  // namespace quillmar
