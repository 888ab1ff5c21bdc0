#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace quillmar {

// The most bytes of a log that `tail` reads, from its end, and the most it returns.
inline constexpr std::size_t TAIL_WINDOW = 1 << 20;
inline constexpr std::size_t TAIL_MOST = 256 << 10;

// The last 40 non-empty lines of the file `name` in the run directory, joined by line feeds;
// empty when the file is missing or unreadable or those lines are not UTF-8. Only the last
// TAIL_WINDOW bytes of the file are read, and only the last TAIL_MOST bytes of the lines are
// returned, cut where a character begins.
std::string tail(const Settings& settings, std::string_view name);

}  // namespace quillmar
