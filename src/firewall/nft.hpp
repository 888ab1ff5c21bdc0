#pragma once

#include <memory>
#include <string>

#include "firewall/firewall.hpp"

namespace quillmar::firewall {

// The text the nft backend loads for `rules`.
std::string renderNft(const Rules& rules);

std::unique_ptr<Backend> makeNft();

}  // namespace quillmar::firewall
