#include "control/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <filesystem>
#include <future>
#include <iterator>
#include <list>
#include <optional>

#include "control/listener.hpp"
#include "control/wire.hpp"
#include "core/tool.hpp"
#include "dispatcher_fixture.hpp"
#include "support/client.hpp"
#include "support/outcome_matchers.hpp"
#include "support/tool_recorder.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::exchange;

constexpr int IO_THREADS = 2;

// The control port on a real listener, served by two I/O threads with a context each. The I/O
// contexts outlive the work executor, whose queued jobs may hold connections.
struct ControlPortWith : ::testing::Test {
  explicit ControlPortWith(PortLimits limits)
      : listener({&ios[0], &ios[1]}, core.dispatcher, limits,
                 [this](std::string error) { failure = std::move(error); }) {}

  std::array<asio::io_context, IO_THREADS> ios{asio::io_context(1), asio::io_context(1)};
  test::TunnelOnWork core;
  std::string failure;
  Listener listener;
  std::uint16_t port = test::freePort();
  std::vector<std::thread> ioThreads;

  void SetUp() override {
    ASSERT_THAT(listener.listen({asio::ip::make_address_v4("127.0.0.1"), port}), test::Succeeds());
    listener.start();
    for (auto& io : ios)
      ioThreads.emplace_back([&io] {
        const auto busy = asio::make_work_guard(io);
        io.run();
      });
  }
  ~ControlPortWith() override {
    for (auto& io : ios) io.stop();
    for (auto& t : ioThreads) t.join();
  }

  std::string statusLine() { return wireLine(statusReply(core.tunnel.status())); }
};

// Limits that the tests of the protocol never meet.
struct ControlPort : ControlPortWith {
  ControlPort() : ControlPortWith({4000, 60s, 60s}) {}
};

TEST_F(ControlPort, RequestInOneWriteGetsOneReplyLineThenTheClose) {
  const std::string reply = exchange(port, "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(reply, statusLine());
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.find('\n'), reply.size() - 1);
}

TEST_F(ControlPort, RequestSentAByteAtATimeIsAnsweredAfterTheLineFeed) {
  Client c(port);
  for (const char byte : std::string_view("{\"cmd\":\"status\"}")) {
    c.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(c.quietFor(100ms));
  c.send("\n");
  EXPECT_EQ(c.readToEnd(), statusLine());
  EXPECT_TRUE(c.closed());
}

TEST_F(ControlPort, OnlyTheFirstOfTwoRequestsIsAnswered) {
  EXPECT_EQ(exchange(port, "{\"cmd\":\"killswitch\",\"on\":true}\n{\"cmd\":\"status\"}\n"),
            "{\"ok\":true,\"on\":true}\n");
}

TEST_F(ControlPort, HalfCloseEndsTheRequest) {
  Client c(port);
  c.send("{\"cmd\":\"status\"}");
  EXPECT_TRUE(c.quietFor(100ms));
  c.shutdownSending();
  EXPECT_EQ(c.readToEnd(), statusLine());
  EXPECT_TRUE(c.closed());
}

TEST_F(ControlPort, LineFeedsAreFramingOnly) {
  struct Case {
    const char* bytes;
    std::string reply;
  };
  for (const auto& c :
       {Case{"\n\n\n{\"cmd\":\"status\"}\n", statusLine()}, Case{"\n", wireLine(refusal("bad request"))},
        Case{"{\"cmd\":\"status\"}\r\n", statusLine()},
        Case{"{\"cmd\":\"Status\"}\r\n", wireLine(refusal("unknown command"))},
        Case{"{\"cmd\":\r\n\"status\"}\n", wireLine(refusal("bad request"))}})
    EXPECT_EQ(exchange(port, c.bytes), c.reply) << c.bytes;
}

TEST_F(ControlPort, EmptyRequestEndedByHalfCloseIsABadRequest) {
  Client c(port);
  c.shutdownSending();
  EXPECT_EQ(c.readToEnd(), wireLine(refusal("bad request")));
}

// 65536 bytes without a line feed are waited on; one more byte ends the request, which is then
// the whole buffer, or what comes before its first line feed.
TEST_F(ControlPort, MoreThan65536BytesWithoutLineFeedAreAnswered) {
  const std::string head = "{\"cmd\":\"status\"";
  const std::string body = head + std::string(MAX_REQUEST - head.size(), ' ');
  for (const char* more : {"}", "}\n{\"cmd\":\"Status\"}\n"}) {
    Client c(port);
    c.send(body);
    EXPECT_TRUE(c.quietFor(300ms)) << more;
    c.send(more);
    EXPECT_EQ(c.readToEnd(), statusLine()) << more;
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(ControlPort, PeersAreTestedOnTheirAddressText) {
  {
    Client stranger(port, "127.0.0.2");
    EXPECT_EQ(stranger.readToEnd(), "");
    EXPECT_TRUE(stranger.closed());
  }
  Client local(port, "127.0.0.15");
  local.send("{\"cmd\":\"status\"}\n");
  EXPECT_EQ(local.readToEnd(), statusLine());
}

TEST(LocalPeer, IsDecidedOnTheAddressText) {
  EXPECT_TRUE(localPeer("127.0.0.1"));
  EXPECT_TRUE(localPeer("127.0.0.15"));
  EXPECT_TRUE(localPeer("::1"));
  EXPECT_FALSE(localPeer("127.0.0.2"));
  EXPECT_FALSE(localPeer("::ffff:127.0.0.1"));
  EXPECT_FALSE(localPeer("10.0.0.1"));
  EXPECT_FALSE(localPeer(""));
}

TEST(LocalPeer, OfAnAddressFollowsItsText) {
  for (const char* text : {"127.0.0.1", "127.0.0.15", "127.0.0.199", "127.0.0.2", "127.0.0.0", "127.0.1.1",
                           "0.0.0.0", "255.255.255.255", "10.0.0.1", "::1", "::ffff:127.0.0.1", "::"}) {
    const auto address = asio::ip::make_address(text);
    EXPECT_EQ(localPeer(address), localPeer(address.to_string())) << text;
  }
}

// Waiting connections hold no thread: with every I/O thread's worth of them idle, and more of
// them waiting on a busy work executor, a status request is still answered.
TEST_F(ControlPort, StatusIsAnsweredWhileWorkIsBusyAndConnectionsWait) {
  // Both ends of every connection live in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int idleCount = static_cast<int>(std::min<rlim_t>(1000, (files.rlim_cur - 100) / 2));

  std::list<Client> idle, waiting;
  for (int i = 0; i < idleCount; ++i) idle.emplace_back(port).send(i % 2 ? "{\"cmd\":" : "");
  test::BusyWork busyWork(core.work);
  for (int i = 0; i < 4 * IO_THREADS; ++i) waiting.emplace_back(port).send("{\"cmd\":\"disconnect\"}\n");

  EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), statusLine());
  EXPECT_EQ(nlohmann::json::parse(exchange(port, "{\"cmd\":\"logs\"}\n"))["ok"], true);
  for (auto& c : waiting) EXPECT_TRUE(c.quietFor(0ms));

  busyWork.release();
  for (auto& c : waiting) EXPECT_EQ(c.readToEnd(), "{\"ok\":true}\n");
  for (auto& c : idle) {
    c.send("\"status\"}\n");
    EXPECT_EQ(c.readToEnd().substr(0, 1), "{");
  }
  EXPECT_EQ(failure, "");
}

// "logs" lists the interfaces with a tool that may take its time; connections go on being served
// meanwhile, however many "logs" requests wait for it.
TEST_F(ControlPort, StatusIsAnsweredWhileLogsWaitForASlowInterfaceListing) {
  core.tunnel.hold();
  std::list<Client> logs;
  for (int i = 0; i < 16; ++i) logs.emplace_back(port).send("{\"cmd\":\"logs\"}\n");

  EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), statusLine());
  for (auto& c : logs) EXPECT_TRUE(c.quietFor(0ms));

  core.tunnel.release();
  for (auto& c : logs) EXPECT_EQ(nlohmann::json::parse(c.readToEnd())["ok"], true);
}

// Whether `fd` is a socket that listens, on `port` when one is given.
bool listens(int fd, std::optional<std::uint16_t> port = std::nullopt) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  int accepts = 0;
  socklen_t size = sizeof accepts;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
         bound.sin_family == AF_INET && (!port || ntohs(bound.sin_port) == *port) &&
         ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &size) == 0 && accepts;
}

// The sockets of this process that listen on `port`: the one bound and its copies.
std::size_t listeningOn(std::uint16_t port) {
  std::size_t listening = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    listening += listens(std::stoi(entry.path().filename()), port);
  return listening;
}

// The descriptors this process holds open but listening sockets, whose copies come and go with
// the connections that queue.
std::size_t openConnectionDescriptors() {
  std::size_t open = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open += !listens(std::stoi(entry.path().filename()));
  return open;
}

// Connections that come one at a time are all accepted by one context; the others accept on copies
// of its socket once connections queue, and close them again when the queue has gone.
TEST_F(ControlPort, TheOtherContextsAcceptOnlyWhileConnectionsQueue) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), statusLine());
  EXPECT_EQ(listeningOn(port), 1u);
  for (int round = 0; round < 2; ++round) {
    // The accepting context is held while the connections come, so that they queue.
    std::promise<void> release;
    asio::post(ios[0], [held = release.get_future().share()] { held.wait(); });
    std::list<Client> queued;
    for (int i = 0; i < 8; ++i) queued.emplace_back(port).send("{\"cmd\":\"status\"}\n");
    release.set_value();
    for (auto& c : queued) EXPECT_EQ(c.readToEnd(), statusLine()) << "round " << round;
    EXPECT_TRUE(test::eventually([&] { return listeningOn(port) == IO_THREADS; })) << "round " << round;
    EXPECT_TRUE(test::eventually([&] { return listeningOn(port) == 1; })) << "round " << round;
    EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), statusLine()) << "round " << round;
  }
  EXPECT_EQ(failure, "");
}

// Three connections at once, and half a second for the request line.
struct LimitedControlPort : ControlPortWith {
  LimitedControlPort() : ControlPortWith({3, 500ms, 500ms}) {}
};

TEST_F(LimitedControlPort, ConnectionsBeyondTheCapAreClosedAtOnceUntilAPlaceIsFree) {
  const std::string disconnect = "{\"cmd\":\"disconnect\"}\n";
  test::BusyWork busyWork(core.work);
  const std::size_t before = openConnectionDescriptors();
  std::list<Client> waiting;
  for (int i = 0; i < 3; ++i) waiting.emplace_back(port).send(disconnect);
  // The I/O threads accept in no fixed order, so the three must hold their places (both ends
  // open in this process) before a fourth connection is tried; that one is closed without a byte.
  ASSERT_TRUE(test::eventually([&] { return openConnectionDescriptors() == before + 2 * waiting.size(); }));
  EXPECT_TRUE(test::eventually([&] { return exchange(port, "{\"cmd\":\"status\"}\n").empty(); }));

  busyWork.release();
  for (auto& c : waiting) EXPECT_EQ(c.readToEnd(), "{\"ok\":true}\n");
  EXPECT_TRUE(test::eventually([&] { return exchange(port, "{\"cmd\":\"status\"}\n") == statusLine(); }));
}

TEST_F(LimitedControlPort, ARequestLineNotInByTheDeadlineIsClosedWithoutAReply) {
  for (const char* sent : {"", "{\"cmd\":"}) {
    Client c(port);
    c.send(sent);
    EXPECT_EQ(c.readToEnd(5s), "") << sent;
    EXPECT_TRUE(c.closed()) << sent;
  }
  // The places of the closed connections are free again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), statusLine());
}

// The deadline runs from the accept: bytes that keep coming without a line feed do not put it off.
TEST_F(LimitedControlPort, BytesThatKeepComingWithoutALineFeedDoNotPutTheDeadlineOff) {
  Client c(port);
  int sent = 0;
  for (; sent < 15 && c.quietFor(100ms); ++sent) c.send(sent == 0 ? "{\"cmd\":" : " ");
  EXPECT_LT(sent, 15);  // closed well within three times the deadline
  EXPECT_EQ(c.readToEnd(5s), "");
  EXPECT_TRUE(c.closed());
}

// A connection to `port` that asks for the logs and takes in at most a few KiB of the reply.
Fd slowReader(std::uint16_t port) {
  Fd s = test::socketOf(0);
  const int small = 4096;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string_view request = "{\"cmd\":\"logs\"}\n";
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::send(s.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("no slow reader");
  return s;
}

// Every byte until the close, read as fast as it comes.
std::string drained(const Fd& s) {
  std::string received;
  char chunk[65536];
  const timeval limit{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (ssize_t n; (n = ::recv(s.get(), chunk, sizeof chunk, 0)) > 0;)
    received.append(chunk, static_cast<std::size_t>(n));
  return received;
}

// While it lives, TCP sockets of this network namespace buffer at most 64 KiB for sending.
class SmallSendBuffers {
 public:
  SmallSendBuffers() : before(test::readFile(SETTING)) { test::writeFile(SETTING, "4096 16384 65536\n"); }
  ~SmallSendBuffers() { test::writeFile(SETTING, before); }

 private:
  static constexpr const char* SETTING = "/proc/sys/net/ipv4/tcp_wmem";
  std::string before;
};

TEST_F(LimitedControlPort, AReplyNotTakenByTheDeadlineIsCutShortAndItsPlaceFreed) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  const SmallSendBuffers small;
  // The logs reply carries the last lines of the engine's log: long ones make it large.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += std::string(8000, 'x') + "\n";
  test::writeFile(core.settings.run + "/sb.log", lines);
  std::list<Fd> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(slowReader(port));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exchange(port, "{\"cmd\":\"status\"}\n"), "") << "every place is held by a reply not taken";

  // Every place is free again once each connection that got one stays open, waiting for its request.
  const auto allFree = [&] {
    std::list<Client> three;
    for (int i = 0; i < 3; ++i) three.emplace_back(port);
    return std::all_of(three.begin(), three.end(), [](Client& c) { return c.quietFor(100ms); });
  };
  EXPECT_TRUE(test::eventually(allFree, 5s));
  for (const Fd& r : readers) {
    const std::string received = drained(r);
    EXPECT_GT(received.size(), 0u);
    EXPECT_EQ(received.find('\n'), std::string::npos) << "cut short: " << received.size() << " bytes";
  }
}

TEST_F(LimitedControlPort, TheWaitForTheReplyIsNotLimitedByTheDeadline) {
  test::BusyWork busyWork(core.work);
  Client c(port);
  c.send("{\"cmd\":\"disconnect\"}\n");
  EXPECT_TRUE(c.quietFor(1500ms));
  busyWork.release();
  EXPECT_EQ(c.readToEnd(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace quillmar
