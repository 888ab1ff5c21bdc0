/*
 * Scans an ifconfig listing for the tunnel address, remembering the name from the latest
 * unindented header line, since the address stands on an indented line below it. The first match
 * ends the scan.
 */
#include "tunnel/tun_listing.hpp"

#include "config/engine_config.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

// The blank keeps 172.19.0.10 from matching.
const std::string TUN_MARKER = std::string("inet ") + TUN_ADDRESS + " ";

}  // namespace

std::optional<std::string> tunInterfaceIn(std::string_view listing) {
  std::optional<std::string> found;
  std::string current;
  forEachLine(listing, [&](std::string_view line) {
    if (line[0] != '\t' && line[0] != ' ') {
      const std::size_t start = line.find_first_not_of(':');
      if (start != std::string_view::npos) {
        // For "utun4: flags=8051" `start` is 0 and the next colon is at 5, so the name is "utun4".
        current = line.substr(start, line.find(':', start) - start);
        return false;
      }
    }
    if (line.find(TUN_MARKER) != std::string_view::npos) found = current;
    return found.has_value();
  });
  return found;
}

}  // namespace quillmar
