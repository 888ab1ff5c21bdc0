#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// The name of the interface that carries the tunnel address in an ifconfig listing.
std::optional<std::string> tunInterfaceIn(std::string_view listing);

}  // namespace quillmar
