#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace quillmar {

// Once at start-up, before any other thread runs: the HTTP client's global set-up.
void initHttp();

// The service's server list, with the last good list of each installation kept in memory.
class ServerDirectory {
 public:
  explicit ServerDirectory(const Settings& settings) : settings_(settings) {}

  // The current list for `iid`, or the remembered one when the fetch fails (logged); none when
  // neither exists.
  std::optional<nlohmann::json> fetchServers(const std::string& iid);

 private:
  const Settings& settings_;
  std::map<std::string, nlohmann::json> serversCache_;
};

}  // namespace quillmar
