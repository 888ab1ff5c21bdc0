#include "control/tcp_listing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillmar {
namespace {

// Listings built byte by byte to xnu's layout as its sources give it, independent of the reader's
// own declaration: a 24-byte header (length, count, generation, socket generation), records that
// each begin with their length, and the header again.

constexpr std::size_t RECORD = 384;  // a record's length as a later kernel may make it: longer than read

struct Socket {
  const char* local;
  std::uint16_t localPort;
  const char* foreign;
  std::uint16_t foreignPort;
  std::uint32_t uid;
  std::uint8_t versionFlags = 0x1;
  std::uint32_t family = 2;          // xnu's AF_INET; its AF_INET6 is 30
  std::uint32_t socketLength = 108;  // the socket part filled in
};

template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void putIpv4(std::vector<unsigned char>& bytes, std::size_t at, const char* address) {
  in_addr a{};
  ASSERT_EQ(::inet_pton(AF_INET, address, &a), 1);
  std::memcpy(bytes.data() + at + 12, &a.s_addr, 4);
}

std::vector<unsigned char> header(std::uint32_t count, std::uint64_t generation, std::uint64_t socketGen) {
  std::vector<unsigned char> h(24);
  put<std::uint32_t>(h, 0, 24);
  put<std::uint32_t>(h, 4, count);
  put<std::uint64_t>(h, 8, generation);
  put<std::uint64_t>(h, 16, socketGen);
  return h;
}

std::vector<unsigned char> record(const Socket& s, std::size_t length = RECORD) {
  std::vector<unsigned char> r(std::max<std::size_t>(length, 256), 0xee);  // fields not read are noise
  put<std::uint32_t>(r, 0, static_cast<std::uint32_t>(length));
  put<std::uint16_t>(r, 20, htons(s.foreignPort));
  put<std::uint16_t>(r, 22, htons(s.localPort));
  r[96] = s.versionFlags;
  std::memset(r.data() + 100, 0, 32);
  putIpv4(r, 100, s.foreign);
  putIpv4(r, 116, s.local);
  put<std::uint32_t>(r, 148, s.socketLength);
  put<std::uint32_t>(r, 180, s.family);
  put<std::uint32_t>(r, 252, s.uid);
  r.resize(length);
  return r;
}

std::vector<unsigned char> listing(const std::vector<Socket>& sockets, std::uint64_t lastGeneration = 7) {
  std::vector<unsigned char> bytes = header(static_cast<std::uint32_t>(sockets.size()), 7, 9);
  for (const Socket& s : sockets) {
    const std::vector<unsigned char> r = record(s);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const std::vector<unsigned char> last =
      header(static_cast<std::uint32_t>(sockets.size()), lastGeneration, 9);
  bytes.insert(bytes.end(), last.begin(), last.end());
  return bytes;
}

sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// quillmarctl's end of a connection to the helper's port.
const Ends CLIENT{endpoint("127.0.0.1", 51000), endpoint("127.0.0.1", 47651)};

// The sockets of a quiet machine around that connection.
const Socket LISTENER{"127.0.0.1", 47651, "0.0.0.0", 0, 0};
const Socket OURS{"127.0.0.1", 51000, "127.0.0.1", 47651, 501};
const Socket HELPERS_END{"127.0.0.1", 47651, "127.0.0.1", 51000, 0};
const Socket ELSEWHERE{"192.168.1.20", 51000, "10.1.1.1", 47651, 77};

TEST(TcpListing, FindsTheOwnerOfTheConnectionsFarEnd) {
  const struct {
    const char* name;
    std::vector<Socket> sockets;
    std::optional<uid_t> owner;
  } cases[] = {
      {"the helper's end, root's", {LISTENER, OURS, ELSEWHERE, HELPERS_END}, 0},
      {"an impostor's end, not yet accepted", {OURS, {"127.0.0.1", 47651, "127.0.0.1", 51000, 65534}}, 65534},
      {"an IPv6 socket on the mapped address",
       {OURS, {"127.0.0.1", 47651, "127.0.0.1", 51000, 42, 0x1, 30}},
       42},
      {"an IPv6-only socket whose address ends alike",
       {OURS, {"127.0.0.1", 47651, "127.0.0.1", 51000, 42, 0x2, 30}},
       std::nullopt},
      {"another family", {{"127.0.0.1", 47651, "127.0.0.1", 51000, 42, 0x1, 1}}, std::nullopt},
      {"only our own end and the listener", {LISTENER, OURS}, std::nullopt},
      {"ports the other way round", {{"127.0.0.1", 51000, "127.0.0.1", 47651, 42}}, std::nullopt},
      {"another address", {{"127.0.0.2", 47651, "127.0.0.1", 51000, 42}}, std::nullopt},
      {"the socket part not filled in",
       {{"127.0.0.1", 47651, "127.0.0.1", 51000, 0, 0x1, 2, 0}},
       std::nullopt},
      {"two matches of one user", {HELPERS_END, HELPERS_END}, 0},
      {"two matches of different users",
       {HELPERS_END, {"127.0.0.1", 47651, "127.0.0.1", 51000, 65534}},
       std::nullopt},
      {"a match of unknown owner beside a known one",
       {HELPERS_END, {"127.0.0.1", 47651, "127.0.0.1", 51000, 0, 0x1, 2, 0}},
       std::nullopt},
      {"no sockets at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const ListedOwner found = farOwnerListed(listing(c.sockets), CLIENT);
    EXPECT_EQ(found.listing, ListedOwner::Listing::whole) << c.name;
    EXPECT_EQ(found.owner, c.owner) << c.name;
  }
}

TEST(TcpListing, ARecordIsSteppedOverByItsOwnLength) {
  std::vector<unsigned char> bytes = header(2, 7, 9);
  for (const std::size_t length : {264, 1000}) {
    const auto r = record(length == 264 ? OURS : HELPERS_END, length);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const auto last = header(2, 7, 9);
  bytes.insert(bytes.end(), last.begin(), last.end());
  EXPECT_EQ(farOwnerListed(bytes, CLIENT).owner, 0u);
}

TEST(TcpListing, AListThatChangedWhileItWasMadeIsToBeReadAgain) {
  const ListedOwner found = farOwnerListed(listing({HELPERS_END}, 8), CLIENT);
  EXPECT_EQ(found.listing, ListedOwner::Listing::changed);
  EXPECT_EQ(found.owner, std::nullopt);
  std::vector<unsigned char> sockets = listing({HELPERS_END});
  put<std::uint64_t>(sockets, sockets.size() - 8, 10);  // the sockets' generation moved on
  EXPECT_EQ(farOwnerListed(sockets, CLIENT).listing, ListedOwner::Listing::changed);
}

// A root tool reads the sizes it is given as claims: none may take it past the bytes there are.
TEST(TcpListing, FramingThatTheLayoutDoesNotAllowIsMalformed) {
  const std::vector<unsigned char> good = listing({OURS, HELPERS_END});
  const std::size_t firstRecord = 24, secondRecord = 24 + RECORD;
  const auto edited = [&](std::size_t at, std::uint32_t value) {
    std::vector<unsigned char> b = good;
    put(b, at, value);
    return b;
  };
  const auto cut = [&](std::size_t size) {
    return std::vector<unsigned char>(good.begin(), good.begin() + size);
  };
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  std::vector<unsigned char> twoTrailers = good;
  const auto last = header(2, 7, 9);
  twoTrailers.insert(twoTrailers.end(), last.begin(), last.end());
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", cut(23)},
      {"only the opening header", cut(24)},
      {"cut inside a record", cut(secondRecord + 100)},
      {"cut inside a record's length", cut(secondRecord + 2)},
      {"cut after the last record", cut(good.size() - 24)},
      {"cut inside the closing header", cut(good.size() - 1)},
      {"a header of another size", edited(0, 32)},
      {"a record of length 0", edited(firstRecord, 0)},
      {"a record shorter than its fields", edited(firstRecord, 263)},
      {"a record longer than what is left", edited(secondRecord, RECORD + 25)},
      {"a record of the largest length", edited(secondRecord, 0xffffffff)},
      {"a byte after the closing header", trailing},
      {"a second closing header", twoTrailers},
  };
  for (const auto& c : cases) {
    const ListedOwner found = farOwnerListed(c.bytes, CLIENT);
    EXPECT_EQ(found.listing, ListedOwner::Listing::malformed) << c.name;
    EXPECT_EQ(found.owner, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quillmar
