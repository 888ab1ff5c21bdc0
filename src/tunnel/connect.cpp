// Placeholder until the connect flow lands.
#include "tunnel/engine.hpp"

namespace quillmar {

Reply Engine::connect(const std::string&, const std::string&, const Opts&) {
  return refusal("No connection to server list");
}

}  // namespace quillmar
