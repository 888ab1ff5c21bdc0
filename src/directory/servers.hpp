#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/settings.hpp"
#include "directory/server_list.hpp"

namespace quillmar {

// Once at start-up, before any other thread runs: the HTTP client's global set-up.
void initHttp();

// The service's server list, with the last good list of the most recently served installations
// kept in memory.
class ServerDirectory {
 public:
  explicit ServerDirectory(const Settings& settings);
  ~ServerDirectory();

  // How a fetch finds the service: through a name look-up, or at the address where a fetch last
  // reached it, with the service's name still the one its certificate must carry (a look-up when
  // none has been reached yet).
  enum class Via { lookUp, lastReached };

  // The current list for `iid`, or the remembered one when the fetch fails; none when neither
  // exists, or once aborted. A failed fetch is logged with its cause either way.
  std::shared_ptr<const ServerList> fetchServers(const std::string& iid, Via via = Via::lookUp);
  // The IPv4 address and port that the last fetch to bring a server list connected to, when it
  // went straight to the service's host without a redirect.
  const std::optional<Endpoint>& reached() const { return reached_; }
  // Where an earlier run of the daemon last reached the list, until a fetch reaches it anew.
  void recallReached(Endpoint at) { reached_ = std::move(at); }
  // Ends the fetch or the reading of its body under way within about a second, and every later
  // one at once; safe from any thread.
  void abort() { aborted_ = true; }

 private:
  struct Http;

  // The entry of `iid`, moved to the front; none when there is none.
  std::shared_ptr<const ServerList> remembered(const std::string& iid);
  void remember(const std::string& iid, std::shared_ptr<const ServerList> list);

  const Settings& settings_;
  std::unique_ptr<Http> http_;
  std::atomic<bool> aborted_{false};
  std::optional<Endpoint> reached_;
  // Most recently used first. The caller chooses the ids, so only a few are kept.
  std::list<std::pair<std::string, std::shared_ptr<const ServerList>>> serversCache_;
};

}  // namespace quillmar
