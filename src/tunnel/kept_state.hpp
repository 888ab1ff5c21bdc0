#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "config/opts.hpp"
#include "directory/server_list.hpp"

namespace quillmar {

// The connection the user asked for, as a connect asked for it.
struct WantedConnection {
  std::string iid{};
  std::string loc{};
  Opts opts{};
  std::int64_t since = 0;  // when the connection was first made; 0 while it never was

  bool operator==(const WantedConnection&) const = default;
};

// What the daemon keeps across its own end, so that a start after a crash comes back as it was.
struct KeptState {
  // None after a disconnect, a stop, or a failed connect that left no block.
  std::optional<WantedConnection> connection{};
  bool killswitch = false;
  // Traffic is blocked whenever no connection is up, the daemon's own end included.
  bool lockdown = false;
  // The starts in a row whose resume of `connection` has not succeeded.
  int failedResumes = 0;
  // The IPv4 address and port where the server list was last reached, which a block lets out.
  std::optional<Endpoint> reached{};

  // Whether the rules of the daemon's end are to stay until its next start: lockdown is on, or a
  // connection is wanted under the kill switch.
  bool blockAfterEnd() const { return lockdown || (connection && killswitch); }
  bool operator==(const KeptState&) const = default;
};

// The file's text: a JSON object with named members, so that a later one can be added. Its member
// "block" is blockAfterEnd(), which the service manager's clean-up reads.
std::string renderKeptState(const KeptState& kept);

// The state kept at `path`; none (nothing wanted) when the file is missing. A file that is not root's
// own regular file with one name and no access for others, or that does not read as a kept state,
// is ignored and the log says why; so is, alone, a server-list address that is not an IPv4 address
// and a port.
KeptState readKeptState(const std::string& path);

// The kept state's file. Each change replaces it whole; the stop's record is the last one written.
// Safe from any thread.
class KeptStateFile {
 public:
  explicit KeptStateFile(std::string path) : path(std::move(path)) {}
  // Writes `kept` when it differs from what was written last; a failure is logged.
  void keep(const KeptState& kept);
  // Writes `kept`, and no keep after it: the daemon is stopping, and what it records then must not
  // be overwritten by the operation it cuts short. The stop itself may seal again, once that
  // operation is over.
  void seal(const KeptState& kept);

 private:
  void write(const KeptState& kept);

  const std::string path;
  std::mutex lock;  // guards the rest, and orders the writes
  std::optional<KeptState> written;
  bool sealed = false;
};

}  // namespace quillmar
