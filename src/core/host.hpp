#pragma once

#include <string_view>

namespace quillmar {

// Whether `s` is an IPv4 address written as four decimal numbers of 0 to 255 joined by dots,
// without leading zeros: the one form every reader takes for the same address.
bool dottedQuad(std::string_view s);

// Whether `s` is a host name the resolver takes as a name: at most 253 bytes of dot-separated
// labels of 1 to 63 letters, digits and hyphens, none starting or ending with a hyphen, the last
// starting with a letter (so that "1.2.3" or "0x7f000001" cannot pass as a number in disguise).
bool dnsName(std::string_view s);

}  // namespace quillmar
