#pragma once

#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/tool.hpp"

namespace quillmar {

// The name of the interface that carries the tunnel address, if one does, found the platform's
// way; where that takes a listing tool, it runs through `tools`. Safe from any thread.
std::optional<std::string> findTunInterface(const Settings& settings, const ToolRunner& tools);

}  // namespace quillmar
