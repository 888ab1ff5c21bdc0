#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/outcome.hpp"
#include "core/settings.hpp"

namespace quillmar {

// Once at start-up, before any other thread runs: the HTTP client's global set-up.
void initHttp();

// The server list in a reply body; a failure, with the reason, when the body is not one: when it is
// not one whole JSON object or is nested too deeply to be read safely.
Outcome<nlohmann::json> serverList(const std::string& body);

// The service's server list, with the last good list of the most recently served installations
// kept in memory.
class ServerDirectory {
 public:
  explicit ServerDirectory(const Settings& settings);
  ~ServerDirectory();

  // The current list for `iid`, or the remembered one when the fetch fails; none when neither
  // exists, or once aborted. A failed fetch is logged with its cause either way.
  std::optional<nlohmann::json> fetchServers(const std::string& iid);
  // Ends the fetch under way within about a second, and every later one at once; safe from any
  // thread.
  void abort() { aborted_ = true; }

 private:
  struct Http;

  // The entry of `iid`, moved to the front; none when there is none.
  nlohmann::json* remembered(const std::string& iid);
  void remember(const std::string& iid, const nlohmann::json& list);

  const Settings& settings_;
  std::unique_ptr<Http> http_;
  std::atomic<bool> aborted_{false};
  // Most recently used first. The caller chooses the ids, so only a few are kept.
  std::list<std::pair<std::string, nlohmann::json>> serversCache_;
};

}  // namespace quillmar
