#pragma once

#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "firewall/firewall.hpp"

namespace quillmar::firewall {

// The rules file the pf backend loads for `rules`.
std::string renderPf(const Rules& rules);

std::unique_ptr<Backend> makePf(const Settings& settings, ToolRunner tools);

}  // namespace quillmar::firewall
