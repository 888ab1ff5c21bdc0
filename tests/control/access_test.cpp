/*
 * Checks who may command the helper, at three levels: the group lookup and the refusal log by
 * themselves, a dispatcher asked over loopback connections from sockets of chosen users, and a
 * real daemon driven by quillmarctl running under other uids. The fixtures build on Users, which
 * puts test user and group databases in place and skips the test where it cannot. Root and the
 * control group's members may do everything, others may only ask for the status, and without a
 * group every local user is served. Group changes made during a test must count at the next
 * request.
 */
#include "control/access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "control/dispatcher.hpp"
#include "core/tool.hpp"
#include "dispatcher_fixture.hpp"
#include "support/daemon_process.hpp"
#include "support/users.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::NOBODY;

constexpr uid_t MEMBER = 4242;    // listed in the group
constexpr uid_t PRIMARY = 4343;   // the group is its primary group
constexpr uid_t STRANGER = 4444;  // no user record at all

// The record of "primary" has 4700, the gid of quillmar, as its primary group, and the group's own
// member list does not name it. That user is therefore a member through this file alone.
constexpr char PASSWD[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "member:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
    "primary:x:4343:4700::/nonexistent:/usr/sbin/nologin\n";
// The group "member" lists nobody, so MEMBER belongs to it only by the primary gid 4242 in PASSWD.
constexpr char GROUPS[] =
    "root:x:0:\n"
    "nogroup:x:65534:\n"
    "member:x:4242:\n"
    "quillmar:x:4700:member\n";
// Differs from GROUPS only in adding nobody to quillmar, to show a user joining while the program
// runs.
constexpr char GROUPS_WITH_NOBODY[] =
    "root:x:0:\n"
    "nogroup:x:65534:\n"
    "member:x:4242:\n"
    "quillmar:x:4700:member,nobody\n";

// The test's own user and group databases, with the group "quillmar".
struct Users : ::testing::Test {
  // Empty until SetUp knows the process has mounts of its own, so a skipped test does not touch
  // the user databases.
  std::optional<test::UserDatabase> users;

  // GTEST_SKIP leaves this function and keeps the test body from running, but a derived SetUp that
  // calls this one carries on after it, so what follows there must not rely on users.
  void SetUp() override {
    if (!test::privateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
    users.emplace(PASSWD, GROUPS);
  }
};

TEST_F(Users, ControlGroupIsRootAndTheGroupsMembersAsTheDatabasesSayNow) {
  // Root is in every group, even one that does not exist. A uid without a user record is in none,
  // and neither is anyone else when the group is absent.
  const struct {
    uid_t uid;
    const char* group;
    bool in;
  } cases[] = {
      {0, "quillmar", true},       {MEMBER, "quillmar", true},    {PRIMARY, "quillmar", true},
      {NOBODY, "quillmar", false}, {STRANGER, "quillmar", false}, {0, "absent", true},
      {MEMBER, "absent", false},   {MEMBER, "member", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inControlGroup(c.uid, c.group), c.in) << c.uid << " in " << c.group;
  // The lookup must see the new file at once, without a restart or a cached answer.
  users->setGroups(GROUPS_WITH_NOBODY);
  EXPECT_TRUE(inControlGroup(NOBODY, "quillmar"));
}

TEST(RefusalLog, LogsTheFirstRefusalOfEachUserWithinASecond) {
  const RefusalLog::Clock::time_point start{};
  // The second runs from the last refusal that was logged, not from the last one seen: NOBODY at
  // 999 ms is held back and does not extend the wait, so 1000 ms is due, and 1500 ms is again too
  // early. Each user has a window of its own, and unknown peers share one.
  const struct {
    std::optional<uid_t> uid;
    std::chrono::milliseconds at;
    bool due;
  } cases[] = {
      {NOBODY, 0ms, true},        {NOBODY, 10ms, false},       {MEMBER, 20ms, true},
      {std::nullopt, 30ms, true}, {std::nullopt, 40ms, false}, {NOBODY, 999ms, false},
      {NOBODY, 1000ms, true},     {NOBODY, 1500ms, false},     {MEMBER, 1500ms, true},
  };
  // One log for all the cases, as each answer depends on those before it; the order of the table
  // matters.
  RefusalLog refusals;
  for (const auto& c : cases)
    EXPECT_EQ(refusals.due(c.uid, start + c.at), c.due) << (c.uid ? *c.uid : -1) << " at " << c.at.count();
}

// The dispatcher with the group "quillmar", asked over real loopback connections from sockets of
// the given users.
struct GroupDispatcher : Users {
  std::optional<test::TunnelOnWork> core;
  test::Listening listener{0};

  void SetUp() override {
    Users::SetUp();
    core.emplace("quillmar");
  }

  // Both ends stay open until the reply is back, because the user is found from the client's
  // socket and a socket that no process holds is refused. Connections are made one at a time, so
  // accept returns the one just opened.
  Reply askAs(uid_t uid, std::string_view request) {
    const Fd client = test::connectAs(uid, listener.port);
    const Fd accepted = listener.accept();
    return core->askFrom(request, Peer(accepted.get()));
  }
};

TEST_F(GroupDispatcher, OnlyRootAndMembersDriveTheEngineAndReadTheLogs) {
  // Turning the kill switch on first leaves one known call on the tunnel, against which the list
  // of calls below is checked.
  ASSERT_EQ(askAs(0, R"({"cmd":"killswitch","on":true})")["ok"], true);
  const std::string refused[] = {
      R"({"cmd":"connect","iid":"i","loc":"de-fra"})",
      R"({"cmd":"connect"})",  // refused before its arguments are read
      R"({"cmd":"disconnect"})",
      R"({"cmd":"killswitch","on":false})",
      R"({"cmd":"lockdown","on":false})",
      R"({"cmd":"lockdown"})",
      R"({"cmd":"logs"})",
      R"({"cmd":"locations","iid":"i"})",
  };
  for (const std::string& request : refused) {
    EXPECT_EQ(askAs(NOBODY, request), refusal("not permitted")) << request;
    // Asked without a peer, the dispatcher cannot tell the user and refuses as it does for a
    // non-member.
    EXPECT_EQ(core->ask(request), refusal("not permitted")) << request << " from an unknown peer";
  }
  EXPECT_EQ(askAs(NOBODY, R"({"cmd":"status"})")["ok"], true);
  // Exactly two calls: root's kill switch and the status NOBODY may ask for. The status runs on
  // the calling thread, the change on the work thread.
  EXPECT_EQ(core->tunnel.calls(),
            (std::vector<test::TunnelCall>{{.op = "setKillswitch", .on = true, .ran = test::Ran::onWork},
                                           {.op = "status", .ran = test::Ran::onCaller}}))
      << "the refused requests reached no tunnel";
  // Command names are case-sensitive, and an unknown one is reported as such even to a user with
  // no rights.
  EXPECT_EQ(askAs(NOBODY, R"({"cmd":"Status"})"), refusal("unknown command"));

  for (const uid_t uid : {uid_t{0}, MEMBER, PRIMARY}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(askAs(uid, R"({"cmd":"logs"})")["ok"], true);
    EXPECT_EQ(askAs(uid, R"({"cmd":"killswitch","on":false})"), (Reply{{"ok", true}, {"on", false}}));
    // The same request is "not permitted" for NOBODY above; here it gets past the permission check
    // and fails on its arguments instead.
    EXPECT_EQ(askAs(uid, R"({"cmd":"connect"})"), refusal("bad request"));
  }
}

// The client connects through the IPv4-mapped IPv6 address, and its user must still be found.
// NOBODY is asked too, to show that this path does not let everyone in.
TEST_F(GroupDispatcher, RootThroughTheIpv4MappedAddressIsRoot) {
  const auto askMapped = [&](uid_t uid) {
    const Fd client = test::connectMappedAs(uid, listener.port);
    const Fd accepted = listener.accept();
    return core->askFrom(R"({"cmd":"killswitch","on":true})", Peer(accepted.get()));
  };
  EXPECT_EQ(askMapped(0), (Reply{{"ok", true}, {"on", true}}));
  EXPECT_EQ(askMapped(NOBODY), refusal("not permitted"));
}

// The daemon as installed with and without a group, driven by quillmarctl run as other users.
struct DaemonAccess : Users {
  test::TempDir dir;
  // Declared after dir, whose path it needs when it is initialised.
  nlohmann::json settings = test::testDaemonSettings(dir.path());

  // quillmarctl ARGS as the user `uid`, with no supplementary groups.
  Outcome<ToolResult> ctlAs(uid_t uid, std::vector<std::string> args) {
    // The uid also serves as the gid, and no other groups are kept, so the process never carries
    // quillmar's gid itself: PRIMARY would run with 4343, not 4700. Membership can come only from
    // the databases.
    const std::string id = std::to_string(uid);
    // The "--" ends setpriv's own options; what follows is the command to run and its arguments.
    std::vector<std::string> line = {"--reuid=" + id,
                                     "--regid=" + id,
                                     "--clear-groups",
                                     "--",
                                     QUILLMARCTL,
                                     "--port",
                                     std::to_string(settings["port"].get<int>())};
    line.insert(line.end(), args.begin(), args.end());
    return runTool(SETPRIV, line);
  }
};

TEST_F(DaemonAccess, WithoutAGroupEveryLocalUserIsServed) {
  test::DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const auto r = ctlAs(NOBODY, {"disconnect"});
  EXPECT_EQ(r->status, 0) << r->output;
  EXPECT_EQ(r->output, "disconnected\n");
}

// A request read only after its sender closed the connection comes from a socket no process holds
// any more: with a group it is refused, whatever uid the kernel still reports for that socket.
TEST_F(DaemonAccess, WithAGroupARequestFromAnOrphanedSocketIsRefused) {
  settings["controlGroup"] = "quillmar";
  test::DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  test::sendAsOrphan(test::connectAs(NOBODY, daemon.port()), "{\"cmd\":\"killswitch\",\"on\":true}\n");
  // The sender is gone and gets no reply, so the daemon's log is the only sign that the request
  // has been handled. The state is read only after that, or it could be read too early.
  const auto logged = [&] {
    const std::vector<std::string> m = daemon.messages();
    return std::find(m.begin(), m.end(), "not permitted: killswitch from an unknown peer") != m.end();
  };
  EXPECT_TRUE(test::eventually(logged)) << daemon.log();
  const Reply state = Reply::parse(ctlAs(0, {"--json", "status"})->output, nullptr, false);
  EXPECT_EQ(state["killswitch"], false);
}

// Users other than root, each holding more connections than the port has places and opening a
// new one as each is closed, in every way that never ends a request.
struct Hogs {
  // One process for each user, killed and waited for in the destructor.
  std::vector<std::unique_ptr<Child>> running;
  test::TempDir dir;

  Hogs(std::uint16_t port, const std::vector<uid_t>& users) {
    for (const uid_t uid : users) {
      const std::string id = std::to_string(uid);
      const auto out = dir.path() / id;
      // The child writes to this file, and the constructor polls it for "holding". The parent's
      // own descriptor closes at the end of each pass.
      const Fd output(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      running.push_back(test::launched({SETPRIV,
                                        {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", PORT_HOG,
                                         std::to_string(port), "600", "30"},
                                        std::nullopt,
                                        "",
                                        output.get()}));
      // The port is crowded before the next one starts, and before root asks.
      if (!test::eventually([&] { return test::readFile(out) == "holding\n"; }))
        throw std::runtime_error("the hog of uid " + id + " did not start");
    }
  }
  // Waits after killing, so that no hog is left running or unreaped when the next daemon starts.
  ~Hogs() {
    for (auto& hog : running) {
      hog->signal(SIGKILL);
      hog->wait();
    }
  }
};

TEST_F(DaemonAccess, RootIsServedWhileOtherUsersHoldEveryPlace) {
  // Root must get through with and without a control group, so its place cannot depend on other
  // users being refused.
  for (const char* group : {"", "quillmar"}) {
    SCOPED_TRACE(std::string("control group \"") + group + "\"");
    settings["controlGroup"] = group;
    test::DaemonProcess daemon(dir.path(), settings);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    // Declared after the daemon, so the hogs are gone before the daemon is stopped.
    const Hogs hogs(daemon.port(), {NOBODY, STRANGER});
    for (int round = 0; round < 3; ++round) {
      const auto status = ctlAs(0, {"status"});
      EXPECT_EQ(status->status, 0) << status->output;
      // The connect itself may fail here; what counts is that the daemon answered, so only the
      // missing-reply message and status 3 are ruled out.
      const auto connect = ctlAs(0, {"connect", "de-fra", "--iid", "i"});
      EXPECT_EQ(connect->output.find("without a reply"), std::string::npos) << connect->output;
      EXPECT_NE(connect->status, 3) << connect->output;
      const auto disconnect = ctlAs(0, {"disconnect"});
      EXPECT_EQ(disconnect->output, "disconnected\n");
    }
  }
}

TEST_F(DaemonAccess, WithAGroupOthersAreRefusedUntilTheyJoinIt) {
  settings["controlGroup"] = "quillmar";
  test::DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The kill switch is turned on first so that the refused "killswitch off" below would show if it
  // had any effect.
  ASSERT_EQ(ctlAs(0, {"killswitch", "on"})->output,
            "kill switch on (in force only while connected; each connect sets it from its --killswitch)\n");

  const std::vector<std::vector<std::string>> commands = {
      {"connect", "de-fra", "--iid", "i"}, {"disconnect"}, {"killswitch", "off"}, {"logs"}};
  for (const auto& command : commands) {
    const auto r = ctlAs(NOBODY, command);
    EXPECT_EQ(r->status, 1) << command[0];
    EXPECT_EQ(r->output, "quillmarctl: not permitted\n") << command[0];
  }
  // Status stays open to a non-member, and serves here to show that the kill switch is still on.
  const auto status = ctlAs(NOBODY, {"--json", "status"});
  EXPECT_EQ(status->status, 0);
  const Reply state = Reply::parse(status->output, nullptr, false);
  EXPECT_EQ(state["ok"], true) << status->output;
  EXPECT_EQ(state["killswitch"], true) << "nothing changed";

  const auto member = ctlAs(MEMBER, {"killswitch", "off"});
  EXPECT_EQ(member->output, "kill switch off\n");
  // The daemon keeps running while the group file changes; the next request of the same user must
  // succeed.
  users->setGroups(GROUPS_WITH_NOBODY);
  const auto joined = ctlAs(NOBODY, {"killswitch", "on"});
  EXPECT_EQ(joined->output,
            "kill switch on (in force only while connected; each connect sets it from its --killswitch)\n");

  // The refusals came within a second or so: the first is logged, with its user and command, and
  // the daemon logs nothing else about them.
  const std::vector<std::string> messages = daemon.messages();
  ASSERT_GE(messages.size(), 2u) << daemon.log();
  EXPECT_EQ(messages[0], "helper 1.0.3 starting");
  EXPECT_EQ(messages[1], "not permitted: connect from uid 65534");
  // On a slow run the refusals may spread over more than a second and a later one be logged too.
  // rfind with position 0 tests for the prefix only, so further refusals pass and anything else
  // fails.
  for (std::size_t i = 2; i < messages.size(); ++i)
    EXPECT_EQ(messages[i].rfind("not permitted: ", 0), 0u) << messages[i];
}

}  // namespace
}  // namespace quillmar
