#include "control/tcp_listing.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmar {
namespace {

// The listing's layout, the same on arm64 and x86_64 (the kernel packs it to 4 bytes and uses
// only fixed-size fields): a header, one record per socket, the header again. Declared here with
// only the fields read; the kernel's names are in the comments.

struct Header {              // xinpgen
  std::uint32_t length;      // xig_len: the header's own size
  std::uint32_t count;       // xig_count
  std::uint64_t generation;  // xig_gen: the connections' generation
  std::uint64_t socketGen;   // xig_sogen: the sockets' generation
};
static_assert(sizeof(Header) == 24 && offsetof(Header, generation) == 8 && offsetof(Header, socketGen) == 16);

// The start of one record (xtcpcb64: its length, then xinpcb64 with the socket's xsocket64).
struct RecordStart {
  std::uint32_t length;  // xt_len: the whole record, which may grow in later kernels
  unsigned char unused1[16];
  std::uint16_t foreignPort;  // inp_fport, network byte order
  std::uint16_t localPort;    // inp_lport, network byte order
  unsigned char unused2[72];
  std::uint8_t versionFlags;  // inp_vflag
  unsigned char unused3[3];
  unsigned char foreignAddress[16];  // IPv4 in its last four bytes
  unsigned char localAddress[16];
  unsigned char unused4[16];
  std::uint32_t socketLength;  // xso_len: set once the socket part is filled in
  unsigned char unused5[28];
  std::uint32_t socketFamily;  // xso_family
  unsigned char unused6[68];
  std::uint32_t ownerUid;  // so_uid: the user of the credential the socket was made with
};
static_assert(offsetof(RecordStart, foreignPort) == 20 && offsetof(RecordStart, localPort) == 22);
static_assert(offsetof(RecordStart, versionFlags) == 96);
static_assert(offsetof(RecordStart, foreignAddress) == 100 && offsetof(RecordStart, localAddress) == 116);
static_assert(offsetof(RecordStart, socketLength) == 148 && offsetof(RecordStart, socketFamily) == 180);
static_assert(offsetof(RecordStart, ownerUid) == 252 && sizeof(RecordStart) == 256);

// The connection part is 260 bytes from offset 4, so no record of this layout is shorter; the
// socket part is 108 bytes from offset 148.
constexpr std::size_t SHORTEST_RECORD = 4 + 260;
static_assert(sizeof(RecordStart) <= SHORTEST_RECORD);
constexpr std::uint32_t SOCKET_PART = 108;
constexpr std::uint8_t IPV4_FLAG = 0x1;  // also set for an IPv6 socket that reached an IPv4 address
constexpr std::uint32_t XNU_AF_INET = 2, XNU_AF_INET6 = 30;

template <typename T>
T readAt(std::span<const unsigned char> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

bool ipv4Equal(const unsigned char (&address)[16], const in_addr& ipv4) {
  return std::memcmp(address + 12, &ipv4.s_addr, 4) == 0;
}

// Whether `r` is the far side of `ends`: its local end is their remote end and the other way round.
bool farSide(const RecordStart& r, const Ends& ends) {
  return (r.versionFlags & IPV4_FLAG) && (r.socketFamily == XNU_AF_INET || r.socketFamily == XNU_AF_INET6) &&
         r.localPort == ends.remote.sin_port && r.foreignPort == ends.local.sin_port &&
         ipv4Equal(r.localAddress, ends.remote.sin_addr) && ipv4Equal(r.foreignAddress, ends.local.sin_addr);
}

}  // namespace

ListedOwner farOwnerListed(std::span<const unsigned char> listing, const Ends& ends) {
  constexpr ListedOwner MALFORMED{ListedOwner::Listing::malformed, std::nullopt};
  if (listing.size() < sizeof(Header)) return MALFORMED;
  const auto first = readAt<Header>(listing, 0);
  if (first.length != sizeof(Header)) return MALFORMED;
  std::optional<uid_t> owner;
  bool known = true;  // no match yet, or every match so far had the same filled-in owner
  for (std::size_t at = sizeof(Header);;) {
    const std::size_t left = listing.size() - at;
    if (left < sizeof(std::uint32_t)) return MALFORMED;  // cut off before its closing header
    const auto length = readAt<std::uint32_t>(listing, at);
    if (length == sizeof(Header)) {
      if (left != sizeof(Header)) return MALFORMED;  // the closing header ends the listing
      const auto last = readAt<Header>(listing, at);
      if (last.generation != first.generation || last.socketGen != first.socketGen)
        return {ListedOwner::Listing::changed, std::nullopt};
      return {ListedOwner::Listing::whole, known ? owner : std::nullopt};
    }
    if (length < SHORTEST_RECORD || length > left) return MALFORMED;
    const auto record = readAt<RecordStart>(listing, at);
    if (farSide(record, ends)) {
      const bool filled = record.socketLength == SOCKET_PART;
      if (!filled || (owner && *owner != record.ownerUid)) known = false;
      if (filled) owner = record.ownerUid;
    }
    at += length;
  }
}

}  // namespace quillmar
