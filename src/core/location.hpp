#pragma once

#include <string>

namespace quillmar {

// A location of the server list as a client chooses it: its id, and whether a connect to it can
// get as far as the proxy (it has a host the helper takes and a port it can use).
struct Location {
  std::string id;
  bool usable = false;

  bool operator==(const Location&) const = default;
};

}  // namespace quillmar
