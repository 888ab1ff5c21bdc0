/*
 * Requests go to the dispatcher as raw text, and each test checks both the reply and the calls
 * that reached the recording tunnel, including which thread made them: work, the blocking pool or
 * the caller. Most tests use ask(), which waits for one reply at a time. Tests of queueing instead
 * hold the work executor with BusyWork, dispatch several requests behind it and collect the
 * answers in a Replies object. statusReply and validToken are plain functions and are tested
 * without a fixture.
 */
#include "control/dispatcher.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "control/protocol.hpp"
#include "dispatcher_fixture.hpp"

namespace quillmar {
namespace {

using test::DispatcherFixture;

// The JSON library does the quoting, so a case can pass any valid UTF-8 text, including
// identifiers that the dispatcher must refuse.
std::string connectRequest(std::string_view iid, std::string_view loc) {
  return nlohmann::json{{"cmd", "connect"}, {"iid", iid}, {"loc", loc}}.dump();
}

// `before`, a NUL byte, then `after`.
std::string withNul(std::string_view before, std::string_view after) {
  // The NUL is added as a single char, because a literal passed as a C string would end at it and
  // the text after it would be lost.
  return std::string(before) + '\0' + std::string(after);
}

// These two are the longest identifiers a connect accepts: 64 characters for the iid and 46 + 2 =
// 48 for the loc. The refusal cases append one more character to get 65 and 49, so the limits are
// tested from both sides.
const std::string IID64(64, 'i');
const std::string LOC48 = std::string(46, 'l') + ".x";

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores. The request is a std::string because some cases contain NUL bytes.
struct RefusalCase {
  const char* name;
  std::string request;
  const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// A new fixture is built for each case, so the tunnel's list of calls starts empty and one case
// cannot hide a call made by another.
class Refusals : public DispatcherFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreRepliesWithTheirErrorAndReachNoTunnel) {
  EXPECT_EQ(ask(GetParam().request), refusal(GetParam().error));
  // Several cases contain a complete valid command followed by extra bytes. An error reply alone
  // would not show that the command was left unexecuted; the empty call list does.
  EXPECT_EQ(tunnel.calls(), std::vector<test::TunnelCall>{});
}

// The first error is for text that is not valid JSON, has no string "cmd", or has wrong arguments
// for a known command. The second is for a well-formed request whose "cmd" matches no command,
// which includes the empty string and a different case such as "Status".
const char* BAD = "bad request";
const char* UNKNOWN = "unknown command";

// The NUL cases need the whole length of the request to be parsed: reading only up to the NUL
// would turn the first into a valid disconnect. The deeply nested case is balanced JSON of 120000
// bytes, so it is refused for being an array, and handling it must not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Refusals,
    ::testing::Values(RefusalCase{"empty", "", BAD}, RefusalCase{"emptyArray", "[]", BAD},
                      RefusalCase{"emptyObject", "{}", BAD}, RefusalCase{"cmdNumber", R"({"cmd":1})", BAD},
                      RefusalCase{"cmdNull", R"({"cmd":null})", BAD}, RefusalCase{"notJson", "not json", BAD},
                      RefusalCase{"bareString", R"("status")", BAD}, RefusalCase{"bareNumber", "12", BAD},
                      RefusalCase{"trailingText", R"({"cmd":"status"} x)", BAD},
                      RefusalCase{"nulThenText", withNul(R"({"cmd":"disconnect"})", "junk"), BAD},
                      RefusalCase{"nulAtTheEnd", withNul(R"({"cmd":"status"})", ""), BAD},
                      RefusalCase{"nulInAString", withNul(R"({"cmd":"status)", R"("})"), BAD},
                      RefusalCase{"notUtf8", "{\"cmd\":\"st\xff\"}", BAD},
                      RefusalCase{"deeplyNested", std::string(60000, '[') + std::string(60000, ']'), BAD},
                      RefusalCase{"wrongCase", R"({"cmd":"Status"})", UNKNOWN},
                      RefusalCase{"emptyCmd", R"({"cmd":""})", UNKNOWN},
                      RefusalCase{"otherCmd", R"({"cmd":"reboot","iid":"a"})", UNKNOWN},
                      RefusalCase{"connectBare", R"({"cmd":"connect"})", BAD},
                      RefusalCase{"iidMissing", R"({"cmd":"connect","loc":"x"})", BAD},
                      RefusalCase{"locMissing", R"({"cmd":"connect","iid":"a"})", BAD},
                      RefusalCase{"iidNumber", R"({"cmd":"connect","iid":7,"loc":"x"})", BAD},
                      RefusalCase{"locArray", R"({"cmd":"connect","iid":"a","loc":["x"]})", BAD},
                      RefusalCase{"iid65", connectRequest(IID64 + "i", "x"), BAD},
                      RefusalCase{"iidDot", connectRequest("a.b", "x"), BAD},
                      RefusalCase{"iidEmpty", connectRequest("", "x"), BAD},
                      RefusalCase{"loc49", connectRequest("a", LOC48 + "l"), BAD},
                      RefusalCase{"locSpace", connectRequest("a", "de fra"), BAD},
                      RefusalCase{"locSlash", connectRequest("a", "de/fra"), BAD},
                      RefusalCase{"locNonAscii", connectRequest("a", "d\u00e9"), BAD},
                      RefusalCase{"locationsBare", R"({"cmd":"locations"})", BAD},
                      RefusalCase{"locationsIidNumber", R"({"cmd":"locations","iid":7})", BAD},
                      RefusalCase{"locationsIid65", R"({"cmd":"locations","iid":")" + IID64 + R"(i"})", BAD},
                      RefusalCase{"locationsIidDot", R"({"cmd":"locations","iid":"a.b"})", BAD},
                      // a mistyped switch must not lift lockdown
                      RefusalCase{"lockdownOnText", R"({"cmd":"lockdown","on":"false"})", BAD},
                      RefusalCase{"lockdownOnNumber", R"({"cmd":"lockdown","on":0})", BAD},
                      RefusalCase{"lockdownOnNull", R"({"cmd":"lockdown","on":null})", BAD}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherFixture, ConnectRunsOnWorkWithTheIdentifiersAndOptionsOfTheRequest) {
  struct Case {
    std::string request;
    std::string iid, loc;
    Opts opts;
  };
  // Two of the switches are given as the number 1 and the others as true; both forms must turn the
  // option on.
  const nlohmann::json everyOption = {{"cleanweb", true},     {"webblock", 1},
                                      {"discover_lan", true}, {"small_packets", true},
                                      {"killswitch", 1},      {"bypass_apps", {"Safari", "curl"}}};
  // Options that are not an object, such as the text "fast", do not fail the connect but leave
  // every option at its default. Unknown members such as "extra" are ignored.
  const Case cases[] = {
      {connectRequest(IID64, LOC48), IID64, LOC48, {}},
      {connectRequest("A-z_09", "us.east-1"), "A-z_09", "us.east-1", {}},
      {R"({"cmd":"connect","iid":"a","loc":"b","opts":"fast"})", "a", "b", {}},
      {R"({"cmd":"connect","iid":"a","loc":"b","opts":{"killswitch":true},"extra":1})",
       "a",
       "b",
       {.killswitch = true, .bypass = {}}},
      {nlohmann::json{{"cmd", "connect"}, {"iid", "a"}, {"loc", "b"}, {"opts", everyOption}}.dump(),
       "a",
       "b",
       {.cleanweb = true,
        .webblock = true,
        .discoverLan = true,
        .smallPackets = true,
        .killswitch = true,
        .bypass = {"Safari", "curl"}}},
  };
  for (const auto& c : cases) {
    // All cases share one tunnel, whose calls accumulate, so each case is measured against the
    // count before it.
    const std::size_t before = tunnel.calls().size();
    EXPECT_EQ(ask(c.request), okReply()) << c.request;
    const auto calls = tunnel.calls();
    // This has to be an ASSERT, since calling back() on an empty vector below would be undefined.
    ASSERT_EQ(calls.size(), before + 1) << c.request;
    EXPECT_EQ(calls.back(),
              (test::TunnelCall{
                  .op = "connect", .iid = c.iid, .locId = c.loc, .opts = c.opts, .ran = test::Ran::onWork}));
  }
}

// "connected" stays true while the engine restarts, and "blocked" names both the restart and
// the block a failed connect under the kill switch left.
TEST(StatusReply, EachPhaseAsTheProtocolReportsIt) {
  // A default status still yields every member, with 0 and an empty text where there is nothing to
  // tell. The version is spelled out in both expectations here, so changing it in the reply means
  // changing both.
  EXPECT_EQ(statusReply({}), (Reply{{"ok", true},
                                    {"connected", false},
                                    {"since", 0},
                                    {"loc", ""},
                                    {"blocked", false},
                                    {"killswitch", false},
                                    {"version", "1.0.3"}}));
  const struct {
    Phase phase;
    bool connected, blocked;
  } cases[] = {
      {Phase::disconnected, false, false},
      {Phase::connected, true, false},
      {Phase::restarting, true, true},
      {Phase::blocking, false, true},
  };
  // The time, the location and the kill switch are passed through unchanged in every phase, even
  // when disconnected; only "connected" and "blocked" depend on the phase.
  for (const auto& c : cases) {
    const Reply reply =
        statusReply({.phase = c.phase, .since = 1700000000, .loc = "de-fra", .killswitch = true});
    EXPECT_EQ(reply, (Reply{{"ok", true},
                            {"connected", c.connected},
                            {"since", 1700000000},
                            {"loc", "de-fra"},
                            {"blocked", c.blocked},
                            {"killswitch", true},
                            {"version", "1.0.3"}}))
        << static_cast<int>(c.phase);
  }
}

TEST_F(DispatcherFixture, LocationsRunOnWorkAndListEachIdInOrderWithWhetherItIsUsable) {
  // An id that no connect request can carry is not usable, whatever its endpoint.
  tunnel.list = std::vector<Location>{
      {"de-fra", true}, {"nl-ams", false}, {"us east", true}, {std::string(LOC_MAX + 1, 'l'), true}};
  // An entry is usable only if the tunnel says so and its id would pass as a "loc". Thus "us east"
  // fails for its space and the last id for being one character over LOC_MAX, though the tunnel
  // marks both usable. Such entries stay in the list, and the request's own "loc" has no effect.
  EXPECT_EQ(ask(R"({"cmd":"locations","iid":"install-1","loc":"ignored"})"),
            nlohmann::json::parse(R"({"ok":true,"locations":[{"id":"de-fra","usable":true},)"
                                  R"({"id":"nl-ams","usable":false},{"id":"us east","usable":false},)"
                                  R"({"id":")" +
                                  std::string(LOC_MAX + 1, 'l') + R"(","usable":false}]})"));
  EXPECT_EQ(
      tunnel.calls(),
      (std::vector<test::TunnelCall>{{.op = "locations", .iid = "install-1", .ran = test::Ran::onWork}}));

  tunnel.list = std::vector<Location>{};
  // Comparing the text shows that an empty list is written as [] and not as null. The library
  // sorts the keys of an object, which is why "locations" comes before "ok".
  EXPECT_EQ(ask(R"({"cmd":"locations","iid":"a"})").dump(), R"({"locations":[],"ok":true})");
  tunnel.list = Refusal{NO_SERVER_LIST};
  EXPECT_EQ(ask(R"({"cmd":"locations","iid":"a"})"), refusal("No connection to server list"));
}

TEST_F(DispatcherFixture, StatusIsTheEnginesAnsweredOnTheCallingThread) {
  // The expected status comes from a separate tunnel, so computing it adds no call to the list
  // checked at the end.
  const Reply status = statusReply(test::RecordingTunnel().status());
  EXPECT_EQ(ask(R"({"cmd":"status"})"), status);
  // A carriage return is whitespace in JSON and does no harm after the object. The number as "iid"
  // is accepted because status does not check that member.
  EXPECT_EQ(ask("{\"cmd\":\"status\",\"iid\":5}\r"), status);
  EXPECT_EQ(tunnel.calls(), std::vector<test::TunnelCall>(2, {.op = "status", .ran = test::Ran::onCaller}));
}

TEST_F(DispatcherFixture, DisconnectRunsOnWork) {
  EXPECT_EQ(ask(R"({"cmd":"disconnect"})"), okReply());
  EXPECT_EQ(tunnel.calls(), (std::vector<test::TunnelCall>{{.op = "disconnect", .ran = test::Ran::onWork}}));
}

TEST_F(DispatcherFixture, KillswitchRunsOnWorkAndCountsOnlyTrueAndOneAsOn) {
  struct Case {
    const char* request;
    bool on;
  };
  // A missing or mistyped "on" counts as off here, whereas lockdown refuses a mistyped one. The
  // value 1.0 is on because the library compares numbers by value, so it equals 1; the number 2
  // and the text "true" are off.
  for (const auto& c :
       {Case{R"({"cmd":"killswitch","on":true})", true}, Case{R"({"cmd":"killswitch"})", false},
        Case{R"({"cmd":"killswitch","on":1})", true}, Case{R"({"cmd":"killswitch","on":"true"})", false},
        Case{R"({"cmd":"killswitch","on":1.0})", true}, Case{R"({"cmd":"killswitch","on":2})", false},
        Case{R"({"cmd":"killswitch","on":false})", false}}) {
    EXPECT_EQ(ask(c.request), (Reply{{"ok", true}, {"on", c.on}})) << c.request;
    EXPECT_EQ(tunnel.calls().back(),
              (test::TunnelCall{.op = "setKillswitch", .on = c.on, .ran = test::Ran::onWork}))
        << c.request;
  }
}

// Switching waits its turn on work; asking only reads, where the request came in.
TEST_F(DispatcherFixture, LockdownIsSwitchedOnWorkAndToldOnTheCallingThread) {
  // Without "on" the request is a question: the third call recorded is the read, and no switch is
  // made.
  EXPECT_EQ(ask(R"({"cmd":"lockdown","on":true})"), (Reply{{"ok", true}, {"on", true}}));
  EXPECT_EQ(ask(R"({"cmd":"lockdown","on":false})"), (Reply{{"ok", true}, {"on", false}}));
  EXPECT_EQ(ask(R"({"cmd":"lockdown"})"), (Reply{{"ok", true}, {"on", false}}));
  EXPECT_EQ(tunnel.calls(),
            (std::vector<test::TunnelCall>{{.op = "setLockdown", .on = true, .ran = test::Ran::onWork},
                                           {.op = "setLockdown", .on = false, .ran = test::Ran::onWork},
                                           {.op = "lockdown", .ran = test::Ran::onCaller}}));
}

TEST_F(DispatcherFixture, LogsOfMissingFilesAreEmpty) {
  // The run directory exists but holds no logs. A file that cannot be found gives an empty text
  // and does not make the request fail.
  EXPECT_EQ(ask(R"({"cmd":"logs"})"), (Reply{{"ok", true}, {"sb", ""}, {"helper", ""}, {"tun", ""}}));
}

TEST_F(DispatcherFixture, LogsCarryTheTunnelInterfaceListedOnBlocking) {
  tunnel.tun = "utun7";
  EXPECT_EQ(ask(R"({"cmd":"logs"})")["tun"], "utun7");
  // Listing interfaces may take long, so it must stay off both the work thread and the calling
  // thread.
  EXPECT_EQ(tunnel.calls(),
            (std::vector<test::TunnelCall>{{.op = "tunInterface", .ran = test::Ran::onBlocking}}));
}

TEST_F(DispatcherFixture, LogsCarryTheLastFortyNonEmptyLinesOfEachLog) {
  std::string sb, helper, wantSb, wantHelper;
  for (int i = 1; i <= 100; ++i) {
    sb += "sb " + std::to_string(i) + "\n";
    helper += "\n\nhelper " + std::to_string(i) + "\n\n";
    if (i > 60) {
      // The line feed goes between lines only, so the expected text does not end with one.
      if (!wantSb.empty()) {
        wantSb += '\n';
        wantHelper += '\n';
      }
      wantSb += "sb " + std::to_string(i);
      wantHelper += "helper " + std::to_string(i);
    }
  }
  test::writeFile(settings.run + "/sb.log", sb);
  test::writeFile(settings.run + "/helper.log", helper);
  const Reply reply = ask(R"({"cmd":"logs"})");
  EXPECT_EQ(reply["sb"], wantSb);
  EXPECT_EQ(reply["helper"], wantHelper);
  EXPECT_EQ(reply["tun"], "");
}

// Replies in the order they came, each under the name of its request.
class Replies {
 public:
  // The callback keeps a pointer to this object, which must therefore outlive every request given
  // one. It locks because replies may come on the work thread as well as on the caller's.
  Dispatcher::Done to(std::string name) {
    return [this, name = std::move(name)](Reply r) {
      std::lock_guard g(mutex);
      got.emplace_back(name, std::move(r));
    };
  }
  // The replies once `n` have come (within a bound), else those that have.
  std::vector<std::pair<std::string, Reply>> first(std::size_t n) {
    // The lock is taken anew for each check and released in between, so that callbacks can add
    // their replies during the wait.
    test::eventually([&] {
      std::lock_guard g(mutex);
      return got.size() >= n;
    });
    // All replies so far are returned, even more than n, so comparing with an exact sequence also
    // catches a reply that should not have come.
    std::lock_guard g(mutex);
    return got;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::string, Reply>> got;
};

using Sequence = std::vector<std::pair<std::string, Reply>>;

TEST_F(DispatcherFixture, OnlyTheNewestWaitingConnectIsKeptAndRunsInItsOwnTurn) {
  Replies replies;
  {
    // The constructor returns only once its job is running, so everything dispatched in this block
    // has to queue behind it. Leaving the block releases the executor.
    test::BusyWork busy(work);
    dispatcher.dispatchCommand(connectRequest("a", "first"), Peer(), replies.to("first"));
    dispatcher.dispatchCommand(R"({"cmd":"killswitch","on":true})", Peer(), replies.to("killswitch"));
    dispatcher.dispatchCommand(connectRequest("a", "second"), Peer(), replies.to("second"));
    dispatcher.dispatchCommand(connectRequest("a", "third"), Peer(), replies.to("third"));
    // Both refusals arrive while work is still held: a replaced connect is answered at once and
    // not when its turn would have come.
    EXPECT_EQ(replies.first(2), (Sequence{{"first", refusal("Replaced by a newer connect")},
                                          {"second", refusal("Replaced by a newer connect")}}));
  }
  // The third connect does not inherit the first one's place in the queue. The kill switch was
  // queued before it and so runs first.
  EXPECT_EQ(replies.first(4), (Sequence{{"first", refusal("Replaced by a newer connect")},
                                        {"second", refusal("Replaced by a newer connect")},
                                        {"killswitch", Reply{{"ok", true}, {"on", true}}},
                                        {"third", okReply()}}));
  EXPECT_EQ(tunnel.calls(), (std::vector<test::TunnelCall>{
                                {.op = "setKillswitch", .on = true, .ran = test::Ran::onWork},
                                {.op = "connect", .iid = "a", .locId = "third", .ran = test::Ran::onWork}}));
}

TEST_F(DispatcherFixture, StopRefusesTheWaitingAndLaterEngineCommandsAtOnce) {
  Replies replies;
  // Work stays held until the test ends, so every reply below must come without it.
  test::BusyWork busy(work);
  dispatcher.dispatchCommand(connectRequest("a", "b"), Peer(), replies.to("connect"));
  dispatcher.dispatchCommand(R"({"cmd":"disconnect"})", Peer(), replies.to("disconnect"));
  dispatcher.beginStop();
  dispatcher.dispatchCommand(R"({"cmd":"killswitch"})", Peer(), replies.to("killswitch"));
  const Reply stopping = refusal("Helper stopping");
  EXPECT_EQ(replies.first(3),
            (Sequence{{"connect", stopping}, {"disconnect", stopping}, {"killswitch", stopping}}));
  // Stopping affects only commands that need the engine's turn; status is still answered on the
  // calling thread.
  EXPECT_EQ(ask(R"({"cmd":"status"})")["ok"], true);
  // Arguments are checked before the stop is considered, so a malformed connect still gets its own
  // error.
  EXPECT_EQ(ask(R"({"cmd":"connect"})"), refusal("bad request"));
  EXPECT_EQ(tunnel.calls(), (std::vector<test::TunnelCall>{{.op = "status", .ran = test::Ran::onCaller}}));
}

// Root's requests wait for the one under way alone, whatever others have queued before them; a
// request whose connection was closed while it waited is dropped without running.
TEST_F(DispatcherFixture, RootGoesBeforeOthersWaitingAndClosedRequestsNeverRun) {
  // Real connections are needed here because the dispatcher tells root from others by looking up
  // the peer of the socket. One client connects as user 0 and the other as NOBODY, and both ends
  // stay open throughout.
  test::Listening listener{0};
  const Fd rootEnd = test::connectAs(0, listener.port), root = listener.accept();
  const Fd otherEnd = test::connectAs(test::NOBODY, listener.port), other = listener.accept();
  Replies replies;
  {
    test::BusyWork busy(work);
    dispatcher.dispatchCommand(R"({"cmd":"disconnect"})", Peer(other.get()), replies.to("other"));
    // The last argument is asked whether the connection is still open. Its false makes the
    // dispatcher drop the request, which then gets no reply at all.
    dispatcher.dispatchCommand(R"({"cmd":"killswitch","on":true})", Peer(other.get()), replies.to("closed"),
                               [] { return false; });
    dispatcher.dispatchCommand(R"({"cmd":"killswitch","on":false})", Peer(root.get()), replies.to("root"));
  }
  { test::BusyWork drained(work); }  // everything queued before it has run
  // A count of 0 means no waiting, since the block above has already let the queue run out. Root's
  // request was sent last but is answered first.
  EXPECT_EQ(replies.first(0), (Sequence{{"root", Reply{{"ok", true}, {"on", false}}}, {"other", okReply()}}));
  EXPECT_EQ(tunnel.calls(),
            (std::vector<test::TunnelCall>{{.op = "setKillswitch", .on = false, .ran = test::Ran::onWork},
                                           {.op = "disconnect", .ran = test::Ran::onWork}}));
}

TEST(ValidToken, AcceptsOnlyShortAsciiAlphanumericsDashUnderscoreAndExtra) {
  struct Case {
    std::string s;
    // The limit is signed, so -1 refuses everything; as an unsigned number it would wrap round to
    // a huge limit.
    std::ptrdiff_t max;
    const char* extra;
    bool valid;
  };
  // The limit is inclusive: 64 characters pass at 64 and 65 do not. Non-ASCII text is refused even
  // when "extra" lists the same character, and so is a digit from another script. The NUL case is
  // built with an explicit length, and guards against a search of "extra" that matches its
  // terminating NUL.
  for (const auto& c :
       {Case{"", 64, "", false}, Case{"a", 1, "", true}, Case{"ab", 1, "", false}, Case{"a", 0, "", false},
        Case{"a", -1, "", false}, Case{std::string(64, 'x'), 64, "", true},
        Case{std::string(65, 'x'), 64, "", false}, Case{"AZaz09-_", 64, "", true}, Case{"a.b", 64, "", false},
        Case{"a.b", 48, ".", true}, Case{"a b", 48, ".", false}, Case{"a/b", 48, ".", false},
        Case{"\u00e9", 48, ".", false}, Case{"caf\u00e9", 48, "\u00e9", false}, Case{"\u0661", 48, "", false},
        Case{std::string("a\0b", 3), 48, "", false}, Case{"a\nb", 48, "", false},
        Case{"a+b", 48, ".", false}}) {
    EXPECT_EQ(validToken(c.s, c.max, c.extra), c.valid) << c.s << " max " << c.max << " extra " << c.extra;
  }
}

}  // namespace
}  // namespace quillmar
