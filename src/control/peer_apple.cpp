// The owner of a connection's other end from xnu's list of TCP sockets (net.inet.tcp.pcblist64),
// which every user may read: each socket's record carries the user it was made with. A socket
// that a listener has not accepted yet carries the listener's, so the listener's owner shows
// before it takes the connection. libproc would show only this user's own processes to anyone
// but root.
#include <sys/sysctl.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

#include "control/peer.hpp"
#include "control/tcp_listing.hpp"

namespace quillmar {
namespace {

constexpr char LISTING[] = "net.inet.tcp.pcblist64";
// More than any machine's sockets take; the kernel's own size is not taken beyond it.
constexpr std::size_t LARGEST_LISTING = 64 << 20;
// Reads of a list that changed or grew in between, before the owner is given up as unknown.
constexpr int READS = 4;

enum class Read { whole, grew, failed };

// Reads the listing into `bytes`. The kernel says how many bytes it needs, with room for some more
// sockets; ENOMEM says that they did not suffice.
Read listed(std::vector<unsigned char>& bytes) {
  std::size_t size = 0;
  if (::sysctlbyname(LISTING, nullptr, &size, nullptr, 0) != 0 || size == 0 || size > LARGEST_LISTING)
    return Read::failed;
  bytes.resize(size);
  if (::sysctlbyname(LISTING, bytes.data(), &size, nullptr, 0) != 0)
    return errno == ENOMEM ? Read::grew : Read::failed;
  bytes.resize(size);
  return Read::whole;
}

}  // namespace

std::optional<uid_t> ownerOf(const Ends& ends) {
  std::vector<unsigned char> bytes;
  for (int read = 0; read < READS; ++read) {
    const Read r = listed(bytes);
    if (r == Read::failed) return std::nullopt;
    if (r == Read::grew) continue;
    const ListedOwner found = farOwnerListed(bytes, ends);
    if (found.listing == ListedOwner::Listing::whole) return found.owner;
    if (found.listing == ListedOwner::Listing::malformed) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillmar
