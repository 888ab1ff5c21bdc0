// Placeholder until the packet-filter backends land: the only engine members allowed to do nothing.
#include "firewall/firewall.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {

std::unique_ptr<firewall::Backend> firewall::makeBackend(const Settings&) { return nullptr; }

void Engine::pfSync() {}
void Engine::pfRemove() {}

}  // namespace quillmar
