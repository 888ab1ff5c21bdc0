#include <utility>

#include "firewall/firewall.hpp"
#include "firewall/pf.hpp"

namespace quillmar::firewall {

std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner tools) {
  return makePf(settings, std::move(tools));
}

}  // namespace quillmar::firewall
