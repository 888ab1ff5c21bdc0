#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace quillmar {

// The most bytes of a log that `tail` reads, from its end, and the most it returns.
inline constexpr std::size_t TAIL_WINDOW = 1 << 20;
inline constexpr std::size_t TAIL_MOST = 256 << 10;

// The last 40 non-empty lines of the file `name` in the run directory, joined by line feeds; when
// it has fewer, those before them come from `name`.1, the log it was rotated from. A file that is
// missing or unreadable gives no lines; the result is empty when the lines of `name` are not UTF-8,
// and has none of `name`.1 when those are not. Only the last TAIL_WINDOW bytes
// of each file are read, and only the last TAIL_MOST bytes of the lines are returned, cut where a
// character begins.
std::string tail(const Settings& settings, std::string_view name);

}  // namespace quillmar
