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

// The most process names a connect takes: the ones after them are dropped.
inline constexpr std::size_t MAX_BYPASS = 200;
// The most user-perceived characters of one name; a longer name is dropped, as is an empty one or
// one with a NUL.
inline constexpr std::size_t MAX_BYPASS_NAME = 128;

// Whether the process name `name` (valid UTF-8) is one that a connect keeps.
bool validBypassName(const std::string& name);

// A request Boolean: JSON true or a JSON number equal to 1; anything else, or none, is false.
bool jsonTrue(const nlohmann::json* value);

}  // namespace quillmar
