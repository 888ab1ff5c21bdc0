#include "tunnel/tun_listing.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {

std::optional<std::string> Tunnel::tunInterface() const {
  const auto listing = tools(settings.tools.ifconfig, {});
  return listing ? tunInterfaceIn(listing->output) : std::nullopt;
}

}  // namespace quillmar
