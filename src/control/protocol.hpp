#pragma once

// What the daemon and quillmarctl both know of a request: shared without the network code.

#include <cstddef>
#include <string_view>

namespace quillmar {

// Whether `s` is a non-empty text of at most `max` characters from A-Z a-z 0-9 - _ and `extra`.
bool validToken(std::string_view s, std::ptrdiff_t max, std::string_view extra = "");

// The most bytes the helper waits for without a line feed, and the most one read takes: a request
// line longer than this, without its line feed, may be cut off and refused.
inline constexpr std::size_t MAX_REQUEST = 65536;

// The most lines of each log that a "logs" reply gives: the last ones.
inline constexpr std::size_t TAIL_LINES = 40;

// The rules for the two identifiers of a connect request; quillmarctl checks them too.
inline constexpr std::ptrdiff_t IID_MAX = 64;
inline constexpr std::ptrdiff_t LOC_MAX = 48;
inline constexpr char LOC_EXTRA[] = ".";

}  // namespace quillmar
