/*
 * Hands out the pf backend on every call, without consulting `settings.firewall`.
 */
#include <utility>

#include "firewall/firewall.hpp"
#include "firewall/pf.hpp"

namespace quillmar::firewall {

std::unique_ptr<Backend> makeBackend(const Settings& settings, ToolRunner run) {
  return makePf(settings, std::move(run));
}

}  // namespace quillmar::firewall
