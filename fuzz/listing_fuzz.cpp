// The interface listing is a tool's output: whatever it holds, the tunnel interface found in it is
// the one a plain reading of the listing finds.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tunnel/tun_listing.hpp"

namespace {

// Line by line: an unindented line names the interface up to its first colon (leading colons
// dropped); the address line of the tunnel names the interface the listing was last at.
std::optional<std::string> plainReading(std::string_view listing) {
  std::istringstream in{std::string(listing)};
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] != '\t' && line[0] != ' ') {
      const std::size_t start = line.find_first_not_of(':');
      if (start != std::string::npos) {
        current = line.substr(start, line.find(':', start) - start);
        continue;
      }
    }
    if (line.find("inet 172.19.0.1 ") != std::string::npos) return current;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  if (quillmar::tunInterfaceIn(listing) != plainReading(listing)) std::abort();
  return 0;
}
