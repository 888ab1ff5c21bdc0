#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillmar {

// The user's connection options of a connect request.
struct Opts {
  bool cleanweb = false;
  bool webblock = false;
  bool discoverLan = false;
  bool smallPackets = false;
  bool killswitch = false;
  std::vector<std::string> bypass;  // process names whose traffic goes direct

  // Decodes the request's "opts" object; none gives the defaults. Never fails.
  static Opts from(const nlohmann::json* options);

  bool operator==(const Opts&) const = default;
};

// A request Boolean: JSON true or a JSON number equal to 1; anything else, or none, is false.
bool jsonTrue(const nlohmann::json* value);

}  // namespace quillmar
