#include "tunnel/tun.hpp"
#include "tunnel/tun_listing.hpp"

namespace quillmar {

std::optional<std::string> findTunInterface(const Settings& settings, const ToolRunner& tools) {
  const auto listing = tools(settings.tools.ifconfig, {});
  return listing ? tunInterfaceIn(listing->output) : std::nullopt;
}

}  // namespace quillmar
