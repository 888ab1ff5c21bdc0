#include "control/peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "support/support.hpp"

namespace quillmar {
namespace {

using test::NOBODY;
constexpr uid_t SOMEONE = 4242;

TEST(PeerUid, EachEndSeesTheOwnerOfTheOther) {
  const struct {
    uid_t client;
    uid_t server;
  } cases[] = {{0, 0}, {NOBODY, 0}, {SOMEONE, 0}, {0, NOBODY}, {SOMEONE, NOBODY}};
  for (const auto& c : cases) {
    SCOPED_TRACE("client " + std::to_string(c.client) + ", server " + std::to_string(c.server));
    const test::Listening listener(c.server);
    const Fd client = test::connectAs(c.client, listener.port);
    // Still in the accept queue, the server's end is a whole connection that no process holds
    // yet; kernels before the socket kept its own uid report it as root's.
    EXPECT_EQ(peerUid(client.get()), std::nullopt);
    const Fd accepted = listener.accept();
    EXPECT_EQ(peerUid(accepted.get()), c.client);
    EXPECT_EQ(peerUid(client.get()), c.server);
  }
}

TEST(PeerUid, AClientThatResetItsConnectionIsUnknown) {
  const test::Listening listener(0);
  Fd client = test::connectAs(NOBODY, listener.port);
  const Fd accepted = listener.accept();
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();
  EXPECT_EQ(peerUid(accepted.get()), std::nullopt);
}

// A reset frees the client's port for a new connection to the same listener, with the same
// four-tuple; the old connection must not take the new client for its peer.
TEST(PeerUid, AFourTupleTakenOverAfterAResetIsNotTheOldPeers) {
  const test::Listening listener(0);
  Fd client = test::connectAs(NOBODY, listener.port);
  const Fd accepted = listener.accept();
  const std::optional<Ends> ends = endsOf(client.get());
  ASSERT_TRUE(ends);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();

  const Fd successor = test::socketOf(SOMEONE);
  const int one = 1;
  ASSERT_EQ(::setsockopt(successor.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(::bind(successor.get(), reinterpret_cast<const sockaddr*>(&ends->local), sizeof ends->local), 0);
  ASSERT_EQ(::connect(successor.get(), reinterpret_cast<const sockaddr*>(&ends->remote), sizeof ends->remote),
            0);
  const Fd taken = listener.accept();
  ASSERT_EQ(endsOf(taken.get())->remote.sin_port, ends->local.sin_port);

  EXPECT_EQ(peerUid(taken.get()), SOMEONE);
  EXPECT_EQ(peerUid(accepted.get()), std::nullopt);
}

// Closed gracefully, the client's end lingers in a stand-in that the kernel reports as uid 0.
TEST(PeerUid, AClientThatClosedIsUnknownAndNeverRoot) {
  const test::Listening listener(0);
  Fd client = test::connectAs(NOBODY, listener.port);
  const Fd accepted = listener.accept();
  client.reset();
  char byte;
  ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);  // the close has arrived
  const auto unknown = [&] {
    const std::optional<uid_t> uid = peerUid(accepted.get());
    EXPECT_NE(uid, 0u);
    return !uid;
  };
  EXPECT_TRUE(test::eventually(unknown, std::chrono::seconds(2)));
}

// Closed before the request was read, the client's socket lives on whole but held by no process;
// kernels before the socket kept its own uid report it as root's, this one as its maker's.
TEST(PeerUid, AClientWhoseRequestIsReadAfterItsCloseIsUnknown) {
  const test::Listening listener(0);
  Fd client = test::connectAs(NOBODY, listener.port);
  const Fd accepted = listener.accept();
  test::sendAsOrphan(std::move(client), "{\"cmd\":\"status\"}\n");
  char byte;
  ASSERT_TRUE(
      test::eventually([&] { return ::recv(accepted.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1; }));
  EXPECT_EQ(peerUid(accepted.get()), std::nullopt);
}

TEST(PeerUid, AClientThroughTheIpv4MappedAddressIsKnown) {
  for (const uid_t client : {uid_t{0}, NOBODY}) {
    const test::Listening listener(0);
    const Fd mapped = test::connectMappedAs(client, listener.port);
    const Fd accepted = listener.accept();
    EXPECT_EQ(peerUid(accepted.get()), client);
  }
}

TEST(PeerUid, AListenerThatHoldsTheConnectionHalfOpenIsUnknown) {
  const test::Listening impostor(NOBODY, /*deferAccept=*/true);
  const Fd client = test::connectAs(0, impostor.port);
  EXPECT_EQ(peerUid(client.get()), std::nullopt);
}

TEST(PeerUid, SocketsWithoutAConnectionAreUnknown) {
  const test::Listening listener(0);
  const Fd unconnected = test::socketOf(0);
  EXPECT_EQ(peerUid(listener.fd.get()), std::nullopt);
  EXPECT_EQ(peerUid(unconnected.get()), std::nullopt);
  EXPECT_EQ(peerUid(-1), std::nullopt);
  EXPECT_EQ(Peer().uid(), std::nullopt);
}

}  // namespace
}  // namespace quillmar
