#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "core/tool.hpp"

namespace quillmar {

// The name of the interface that carries the tunnel address in an ifconfig listing.
std::optional<std::string> tunInterfaceIn(std::string_view listing);

// Ends every engine an earlier run of the daemon left behind, and waits until they are gone.
void endStaleEngine(const Settings& settings, const ToolRunner& run);

}  // namespace quillmar
