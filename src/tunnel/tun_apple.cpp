#include "tunnel/engine.hpp"
#include "tunnel/supervision.hpp"

namespace quillmar {

std::optional<std::string> Engine::tunInterface() const {
  const auto listing = run(settings.tools.ifconfig, {});
  return listing ? tunInterfaceIn(listing->output) : std::nullopt;
}

}  // namespace quillmar
