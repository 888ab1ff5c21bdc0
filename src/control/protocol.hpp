#pragma once

// What the daemon and quillmarctl both know of a request: shared without the network code.

#include <cstddef>
#include <string_view>

namespace quillmar {

// Whether `s` is a non-empty text of at most `max` characters from A-Z a-z 0-9 - _ and `extra`.
bool validToken(std::string_view s, std::ptrdiff_t max, std::string_view extra = "");

// The rules for the two identifiers of a connect request; quillmarctl checks them too.
inline constexpr std::ptrdiff_t IID_MAX = 64;
inline constexpr std::ptrdiff_t LOC_MAX = 48;
inline constexpr char LOC_EXTRA[] = ".";

}  // namespace quillmar
