#include <utility>

#include "firewall/firewall.hpp"
#include "firewall/nft.hpp"
#include "firewall/pf.hpp"

namespace quillmar::firewall {

// pf stays selectable, so that its backend runs here against a stand-in pfctl.
std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner tools) {
  return settings.firewall == FirewallKind::pf ? makePf(settings, std::move(tools)) : makeNft();
}

}  // namespace quillmar::firewall
