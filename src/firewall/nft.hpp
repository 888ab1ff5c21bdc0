#pragma once

#include <memory>
#include <string>

#include "core/settings.hpp"
#include "firewall/firewall.hpp"

namespace quillmar::firewall {

// The rules file the nft backend loads for `rules`.
std::string renderNft(const Rules& rules);

std::unique_ptr<Backend> makeNft(const Settings& settings);

}  // namespace quillmar::firewall
