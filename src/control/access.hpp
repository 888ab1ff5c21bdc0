#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/peer.hpp"

namespace quillmar {

// Whether `uid` is root or a member of the group named `group`, by its primary group or by the
// group's member list, as the user and group databases say now.
bool inControlGroup(uid_t uid, const std::string& group);

// Which refusals get a log line: for each user (or unknown peer) the first within a second.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a refusal of `uid` at `now` is logged; it counts as logged when it is.
  bool due(std::optional<uid_t> uid, Clock::time_point now);

 private:
  std::mutex mutex;
  std::map<std::optional<uid_t>, Clock::time_point> last;  // only lines of the last second
};

// Who may drive the tunnel and read the logs: with no group everyone local, else root and the
// group's members. Anyone may ask for the status.
class Access {
 public:
  explicit Access(std::string group) : group(std::move(group)) {}

  // Whether `peer` may run `command`; a refusal is logged at most once a second per user.
  bool permits(const Peer& peer, std::string_view command) const;
  // Whether `uid` may close other users' waiting connections for a place: root, and the group's
  // members when there is a group.
  bool servedFirst(uid_t uid) const { return uid == 0 || (!group.empty() && inControlGroup(uid, group)); }

 private:
  std::string group;  // empty: everyone
  mutable RefusalLog refusals;
};

}  // namespace quillmar
