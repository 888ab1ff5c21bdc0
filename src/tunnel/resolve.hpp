#pragma once

#include <atomic>
#include <string>

#include "core/outcome.hpp"

namespace quillmar {

// The engine would resolve a host name through its one DNS server, whose detour is that very
// proxy, so a name is resolved here to its first IPv4 address. Literals pass unchanged. Only the
// strict forms are taken: the resolver reads "1.2.3" as 1.2.0.3 and stops reading at a NUL byte.
// A failure at once when `stopping` is set.
Outcome<std::string> resolveIpv4(const std::string& host, const std::atomic<bool>& stopping);

}  // namespace quillmar
