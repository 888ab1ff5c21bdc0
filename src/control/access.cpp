#include "control/access.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/log.hpp"

namespace quillmar {
namespace {

constexpr std::chrono::seconds LOG_EVERY{1};
// Beyond this a user or group record is not believed: the databases hold small records.
constexpr std::size_t MOST_RECORD_BYTES = 1 << 20;

// Runs the reentrant lookup `get(record, buffer, size, result)` with a buffer that grows while it
// is too small; whether it found a record.
template <typename Record, typename Get>
bool lookUp(Record& record, std::vector<char>& buffer, Get get) {
  // Tries 1024, 2048 and so on up to 1 MiB, eleven sizes at most. A lookup that succeeds without a
  // result means there is no such entry.
  for (buffer.resize(1024); buffer.size() <= MOST_RECORD_BYTES; buffer.resize(buffer.size() * 2)) {
    Record* found = nullptr;
    const int error = get(&record, buffer.data(), buffer.size(), &found);
    if (error != ERANGE) return error == 0 && found;
  }
  return false;
}

std::string refusalText(std::optional<uid_t> uid, std::string_view command) {
  const std::string who = uid ? "uid " + std::to_string(*uid) : std::string("an unknown peer");
  return "not permitted: " + std::string(command) + " from " + who;
}

}  // namespace

bool inControlGroup(uid_t uid, const std::string& group) {
  if (uid == 0) return true;
  passwd user{};
  ::group members{};
  // Both buffers must outlive the comparisons below, since pw_name and gr_mem point into them.
  std::vector<char> userBuffer;
  std::vector<char> groupBuffer;
  const bool found = lookUp(user, userBuffer,
                            [uid](passwd* r, char* b, std::size_t n, passwd** f) {
                              return ::getpwuid_r(uid, r, b, n, f);
                            }) &&
                     lookUp(members, groupBuffer, [&group](::group* r, char* b, std::size_t n, ::group** f) {
                       return ::getgrnam_r(group.c_str(), r, b, n, f);
                     });
  if (!found) return false;
  if (user.pw_gid == members.gr_gid) return true;
  for (char** name = members.gr_mem; name && *name; ++name)
    if (std::strcmp(*name, user.pw_name) == 0) return true;
  return false;
}

bool RefusalLog::due(std::optional<uid_t> uid, Clock::time_point now) {
  std::lock_guard lock(mutex);
  // Expired entries go first, so one still present blocks the insertion. Refusals at 0.0, 0.6 and
  // 1.0 s log the first and third: the second does not renew the entry.
  std::erase_if(last, [now](const auto& entry) { return now - entry.second >= LOG_EVERY; });
  return last.try_emplace(uid, now).second;
}

bool Access::permits(const Peer& peer, std::string_view command) const {
  if (group.empty()) return true;
  const std::optional<uid_t> uid = peer.uid();
  if (uid && inControlGroup(*uid, group)) return true;
  if (refusals.due(uid, RefusalLog::Clock::now())) log(refusalText(uid, command), LogLevel::warning);
  return false;
}

}  // namespace quillmar
