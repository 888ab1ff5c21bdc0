/*
 * Checks quillmarctl from the outside: the request line it sends, what it prints on each stream
 * and the exit status. Most tests go through `ctl`, which calls runCtl in this process with string
 * streams, against a fake daemon that plays a fixed list of exchanges in order or against a port
 * where nothing listens. An unused port also serves as proof that nothing was sent, because a
 * request that went out would end in another status than a usage error. Tests of the daemon's
 * identity, of redirected output and of the bare program run the real executable. Signal tests run
 * `ctl` on a thread and interrupt that thread.
 */
#include "cli/ctl.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/client.hpp"
#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/tool.hpp"
#include "fake_daemon.hpp"
#include "support/support.hpp"

namespace quillmar::cli {
namespace {

using namespace std::chrono_literals;
using test::FakeDaemon;

// The result of one run. In this namespace the name hides quillmar::Outcome, the template, which
// is why `ctlInto` further down has to spell out the namespace.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// quillmarctl ARGS --port PORT, in this process, its standard error a terminal or not. Only a test
// run as root has fake daemons that are root's, like the helper; otherwise the check that the
// helper is root's is skipped.
Outcome ctl(std::vector<std::string> args, std::uint16_t port, bool terminal = false) {
  // The program's name goes first, as argv[0]. --port is appended after the verb and its
  // arguments, so each call here also relies on global options being accepted there.
  args.insert(args.begin(), "quillmarctl");
  args.push_back("--port");
  args.push_back(std::to_string(port));
  if (::geteuid() != 0) args.push_back("--insecure-any-daemon");
  // The pointers refer to the strings in `args`, so they are collected after the last push_back; a
  // later insertion could move the strings and leave the pointers dangling.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  // None of these paths exists, so a run cannot pick up an installed helper's files, nft or
  // systemctl. Two values surface in expected texts: the 1 as the default in the help, and
  // /nonexistent in the path of the helper's log.
  const Installation installation{
      1, "/nonexistent", "/nonexistent/nft", "", "", "/nonexistent/systemctl", false, {}, ""};
  const int status = runCtl(static_cast<int>(argv.size()), argv.data(), installation, {out, err, terminal});
  return {status, out.str(), err.str()};
}

// The status with no connection, no block and the kill switch off. With the kill switch off a
// plain status asks nothing further, so it needs a single exchange.
const std::string IDLE_STATUS =
    R"({"ok":true,"connected":false,"since":0,"loc":"","blocked":false,"killswitch":false,"version":"1.0.3"})";

// quillmarctl ARGS against a fake daemon that answers `reply` and a line feed, and then the status
// that a kill switch switched on asks for after its reply, or lockdown (off) that a status with the
// kill switch asks for.
Outcome ctlAgainst(const std::vector<std::string>& args, const std::string& reply,
                   std::string* request = nullptr) {
  // Exchanges are used up in order: the verb's own reply is first and a follow-up question gets
  // the second.
  std::vector<FakeDaemon::Exchange> exchanges{{{reply + "\n"}}};
  // The search is in the reply's raw text, so a reply that writes a space after the colon would
  // not get the second exchange, and the follow-up would find no answer.
  if (args.front() == "killswitch" && reply.find(R"("on":true)") != std::string::npos)
    exchanges.push_back({{IDLE_STATUS + "\n"}});
  if (args.front() == "status" && reply.find(R"("killswitch":true)") != std::string::npos)
    exchanges.push_back({{R"({"ok":true,"on":false})"
                          "\n"}});
  FakeDaemon daemon(exchanges);
  Outcome r = ctl(args, daemon.port());
  // The text holds every request received, each with its line feed; a caller that wants just the
  // first has to cut it off.
  if (request) *request = daemon.request();
  return r;
}

// The six options go out with every connect, switched on or not. The members stand in alphabetical
// order because nlohmann::json keeps the keys of an object sorted, so the expected lines compare
// as plain text.
const std::string DEFAULT_OPTS =
    R"("opts":{"bypass_apps":[],"cleanweb":false,"discover_lan":false,"killswitch":false,"small_packets":false,"webblock":false})";

// Each row pairs a command line with the first line that must reach the daemon. Words such as ON
// and Off arrive as JSON booleans, and --engine and --helper leave the request alone: the choice
// between the logs is made on the reply.
TEST(Ctl, EveryVerbSendsItsRequestAsOneLine) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"status"}, R"({"cmd":"status"})"},
      {{"--json", "status"}, R"({"cmd":"status"})"},
      {{"connect", "de-fra", "--iid", "abc_1"},
       R"({"cmd":"connect","iid":"abc_1","loc":"de-fra",)" + DEFAULT_OPTS + "}"},
      {{"connect", "us.nyc", "--iid", "i", "--killswitch", "--lan", "--cleanweb", "--webblock",
        "--small-packets", "--bypass", "firefox", "--bypass", "My \"App\""},
       R"({"cmd":"connect","iid":"i","loc":"us.nyc","opts":{"bypass_apps":["firefox","My \"App\""],)"
       R"("cleanweb":true,"discover_lan":true,"killswitch":true,"small_packets":true,"webblock":true}})"},
      // --bypass takes one value, so the location after it stays the location
      {{"connect", "--bypass", "curl", "de-fra", "--iid", "i", "--lan"},
       R"({"cmd":"connect","iid":"i","loc":"de-fra","opts":{"bypass_apps":["curl"],"cleanweb":false,)"
       R"("discover_lan":true,"killswitch":false,"small_packets":false,"webblock":false}})"},
      {{"disconnect"}, R"({"cmd":"disconnect"})"},
      {{"killswitch", "on"}, R"({"cmd":"killswitch","on":true})"},
      {{"killswitch", "off"}, R"({"cmd":"killswitch","on":false})"},
      {{"killswitch", "ON"}, R"({"cmd":"killswitch","on":true})"},
      {{"killswitch", "Off"}, R"({"cmd":"killswitch","on":false})"},
      {{"lockdown"}, R"({"cmd":"lockdown"})"},
      {{"lockdown", "On"}, R"({"cmd":"lockdown","on":true})"},
      {{"lockdown", "off"}, R"({"cmd":"lockdown","on":false})"},
      // the longest identifiers the daemon accepts, with every kind of character it takes
      {{"connect", "a.B-9_" + std::string(42, 'x'), "--iid", "Z-0_" + std::string(60, 'y')},
       R"({"cmd":"connect","iid":"Z-0_)" + std::string(60, 'y') + R"(","loc":"a.B-9_)" +
           std::string(42, 'x') + R"(",)" + DEFAULT_OPTS + "}"},
      {{"logs"}, R"({"cmd":"logs"})"},
      {{"logs", "--engine"}, R"({"cmd":"logs"})"},
      {{"logs", "--helper"}, R"({"cmd":"logs"})"},
      {{"locations", "--iid", "abc_1"}, R"({"cmd":"locations","iid":"abc_1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
    std::string request;
    // The bare reply suffices for every verb here, since the test looks at the request; the
    // members a verb would print are simply not there.
    const Outcome r = ctlAgainst(c.args, R"({"ok":true})", &request);
    // Cuts the text after its first line feed. Without a line feed find gives npos, npos + 1 wraps
    // to 0 and the substring is empty, so an unterminated request fails the comparison.
    EXPECT_EQ(request.substr(0, request.find('\n') + 1), c.line + "\n");
    EXPECT_EQ(r.status, exitOk) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Each row gives a reply and the exact text a person sees. In the long list of locations the 7 is
// no object and is skipped, fr-par has no usable member and counts as unavailable, and the id with
// a colour code is shown as a plain x.
TEST(Ctl, HumanOutputOfEachVerb) {
  const struct {
    std::vector<std::string> args;
    std::string reply;
    std::string out;
  } cases[] = {
      {{"status"}, IDLE_STATUS, "not connected\nkill switch off\n"},
      {{"connect", "de-fra", "--iid", "i"}, R"({"ok":true})", "connected to de-fra\n"},
      {{"disconnect"}, R"({"ok":true})", "disconnected\n"},
      // not in force while disconnected, and the next connect sets it from its own option
      {{"killswitch", "on"},
       R"({"ok":true,"on":true})",
       "kill switch on (in force only while connected; each connect sets it from its --killswitch)\n"},
      {{"killswitch", "off"}, R"({"ok":true,"on":false})", "kill switch off\n"},
      // only lockdown answers on to off
      {{"killswitch", "off"},
       R"({"ok":true,"on":true})",
       "kill switch on (in force only while connected; each connect sets it from its --killswitch)\n"
       "lockdown is on and keeps it on: quillmarctl lockdown off first\n"},
      {{"lockdown"}, R"({"ok":true,"on":true})", "lockdown on\n"},
      {{"lockdown"}, R"({"ok":true,"on":false})", "lockdown off\n"},
      {{"lockdown", "on"},
       R"({"ok":true,"on":true})",
       "lockdown on: traffic is blocked whenever no connection is up, and every connection has the kill "
       "switch\n"},
      {{"lockdown", "off"}, R"({"ok":true,"on":false})", "lockdown off\n"},
      {{"logs"},
       R"({"ok":true,"sb":"e1\ne2","helper":"h1","tun":"tun0"})",
       "--- engine log ---\ne1\ne2\n--- helper log ---\nh1\n"},
      {{"logs", "--engine"}, R"({"ok":true,"sb":"e1\ne2","helper":"h1","tun":""})", "e1\ne2\n"},
      {{"logs", "--helper"}, R"({"ok":true,"sb":"e1","helper":"h1\nh2","tun":""})", "h1\nh2\n"},
      // in the list's order, whatever the members' order, and the unusable ones marked
      {{"locations", "--iid", "i"},
       R"({"ok":true,"locations":[{"id":"nl-ams","usable":true},{"usable":false,"id":"de-fra"},)"
       R"({"id":"us east","usable":false},{"id":"\u001b[31mx","usable":false},7,{"id":"fr-par"}]})",
       "nl-ams\nde-fra (unavailable)\nus east (unavailable)\nx (unavailable)\nfr-par "
       "(unavailable)\n"},
      {{"locations", "--iid", "i"},
       R"({"ok":true,"locations":[]})",
       "the server list of this installation holds no location\n"},
  };
  for (const auto& c : cases) {
    // The reply names the case, because several rows share the same arguments and differ in what
    // the helper answers.
    SCOPED_TRACE(c.reply);
    const Outcome r = ctlAgainst(c.args, c.reply);
    EXPECT_EQ(r.status, exitOk) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Ctl, StatusWhileConnectedShowsLocationSinceAndHowLong) {
  // 3725 seconds are 1 h, 2 min and 5 s, shown as "1h 2m" with the seconds dropped. The 5 leaves
  // 55 seconds before the text would turn to 3m, so a slow run still passes.
  const std::time_t since = std::time(nullptr) - 3725;
  // Connected and blocked together are how the status tells of an engine being restarted, hence
  // "restarting" below. With the kill switch on, `ctlAgainst` also adds the reply for lockdown.
  const Outcome r =
      ctlAgainst({"status"}, R"({"ok":true,"connected":true,"since":)" + std::to_string(since) +
                                 R"(,"loc":"de-fra","blocked":true,"killswitch":true,"version":"1.0.3"})");
  EXPECT_EQ(r.status, exitOk) << r.err;
  // The formatted date is left out of the comparison, as it depends on the time of the run; the
  // text before it and the text after it are checked separately.
  EXPECT_EQ(r.out.rfind("connected to de-fra since ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" (1h 2m), restarting\nkill switch on\n"), std::string::npos) << r.out;
}

TEST(Ctl, VerboseStatusAddsTheHelpersVersionAndTheTunInterface) {
  const std::string logs = R"({"ok":true,"sb":"","helper":"","tun":"tun3"})";
  // The order of the questions is status, lockdown, logs, while the output puts lockdown after the
  // tun interface. With -v lockdown is asked for even though the kill switch is off.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{{{IDLE_STATUS + "\n"}},
                                                      {{R"({"ok":true,"on":false})"
                                                        "\n"}},
                                                      {{logs + "\n"}}});
  const Outcome r = ctl({"status", "-v"}, daemon.port());
  EXPECT_EQ(r.status, exitOk) << r.err;
  EXPECT_EQ(r.out,
            "not connected\nkill switch off\nhelper version 1.0.3\ntun interface tun3\nlockdown off\n");
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"status\"}\n{\"cmd\":\"lockdown\"}\n{\"cmd\":\"logs\"}\n");
}

TEST(Ctl, VersionShowsTheProgramsAndTheHelpersOrThatNoneIsRunning) {
  // One exchange, for the first run alone; the second goes to a port with no listener.
  FakeDaemon daemon({IDLE_STATUS + "\n"});
  const Outcome running = ctl({"version"}, daemon.port());
  EXPECT_EQ(running.status, exitOk);
  EXPECT_EQ(running.out, "quillmarctl 1.0.3\nquillmar-helper 1.0.3\n");
  const Outcome idle = ctl({"version"}, test::freePort());
  // A helper that is not running is an answer to this question and not a failure, so the status
  // stays 0 where the status verb would give exitNoDaemon.
  EXPECT_EQ(idle.status, exitOk);
  EXPECT_EQ(idle.out, "quillmarctl 1.0.3\nquillmar-helper not running\n");
}

// The helper's version is null when nothing answers, so a reader of the JSON finds both members
// either way. The two calls also put --json once after and once before the verb.
TEST(Ctl, VersionAsJsonIsOneObjectOfBoth) {
  FakeDaemon daemon({IDLE_STATUS + "\n"});
  EXPECT_EQ(ctl({"version", "--json"}, daemon.port()).out, R"({"helper":"1.0.3","quillmarctl":"1.0.3"})"
                                                           "\n");
  EXPECT_EQ(ctl({"--json", "version"}, test::freePort()).out, R"({"helper":null,"quillmarctl":"1.0.3"})"
                                                              "\n");
}

// The status reply exactly as it came, with the tun interface that status -v shows beside it.
TEST(Ctl, VerboseStatusAsJsonAddsTheTunToTheReply) {
  // The uneven spaces are deliberate evidence: a reply that was parsed and written out again would
  // lose them, while the tun member has to be inserted before the last brace of the text as it
  // came.
  const std::string status = R"({ "ok" : true,"connected":false ,"version":"1.0.3"})";
  // In JSON form the second request is logs straight away, without the lockdown question of the
  // human form. When that second connection closes without a reply, tun becomes null and the
  // command still succeeds.
  const struct {
    std::vector<FakeDaemon::Exchange> exchanges;
    std::string out;
  } cases[] = {
      {{{{status + "\n"}},
        {{R"({"ok":true,"sb":"x","helper":"y","tun":"tun3"})"
          "\n"}}},
       R"({ "ok" : true,"connected":false ,"version":"1.0.3","tun":"tun3"})"},
      {{{{status + "\n"}}, {{}, FakeDaemon::Manner::closesAtOnce}},
       R"({ "ok" : true,"connected":false ,"version":"1.0.3","tun":null})"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.exchanges);
    const Outcome r = ctl({"status", "-v", "--json"}, daemon.port());
    EXPECT_EQ(r.status, exitOk) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
  }
}

// The limit counts for each log by itself: with 2 the engine's three lines become e2 and e3, while
// the helper's single line stays. A limit above what there is, such as 40, shows everything.
TEST(Ctl, LogsShowsTheLastLinesAskedFor) {
  const std::string logs = R"({"ok":true,"sb":"e1\ne2\ne3","helper":"h1","tun":""})";
  EXPECT_EQ(ctlAgainst({"logs", "-n", "2"}, logs).out,
            "--- engine log ---\ne2\ne3\n--- helper log ---\nh1\n");
  EXPECT_EQ(ctlAgainst({"logs", "--engine", "--lines", "1"}, logs).out, "e3\n");
  EXPECT_EQ(ctlAgainst({"logs", "--lines", "40"}, logs).out,
            "--- engine log ---\ne1\ne2\ne3\n--- helper log ---\nh1\n");
}

// Once a second the logs again: the lines gained since, each log's under its heading; a log that
// moved on past what the helper shows says that lines may be missing.
TEST(Ctl, FollowingTheLogsShowsTheLinesTheyGain) {
  // The doubled backslashes put JSON escapes into the reply, so \\n reaches the parser as \n and
  // becomes a line break there.
  const auto logs = [](const std::string& sb, const std::string& helper) {
    return FakeDaemon::Exchange{{R"({"ok":true,"sb":")" + sb + R"(","helper":")" + helper +
                                 R"(","tun":""})"
                                 "\n"}};
  };
  // Second reply: e2 is known already, so e3 is new, and so is h2. Third reply: e9 has nothing in
  // common with e2 and e3, which brings the note on missing lines, while the helper's log is
  // unchanged and gets no heading. The fourth connection closes, and that ends the following.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{logs("e1\\ne2", "h1"),
                                                      logs("e2\\ne3", "h1\\nh2\\rx"),
                                                      logs("e9", "h1\\nh2\\rx"),
                                                      {{}, FakeDaemon::Manner::closesAtOnce}});
  const Outcome r = ctl({"logs", "-f"}, daemon.port());
  EXPECT_EQ(r.out,
            "--- engine log ---\ne1\ne2\n--- helper log ---\nh1\n"
            "--- engine log ---\ne3\n--- helper log ---\nh2\\rx\n"
            "--- engine log ---\n(lines may be missing here: the helper shows only the last 40)\ne9\n");
  // Losing the helper in the middle is a failure like any close without a reply; the lines printed
  // before it stay on standard output.
  EXPECT_EQ(r.status, exitRefused);
  EXPECT_EQ(r.err, "quillmarctl: the helper on 127.0.0.1:" + std::to_string(daemon.port()) +
                       " closed the connection without a reply\n");
}

TEST(Ctl, FollowingTheLogsEndsWithCtrlC) {
  const FakeDaemon::Exchange logs{{R"({"ok":true,"sb":"","helper":"h1","tun":""})"
                                   "\n"}};
  // More exchanges than the test should need, so that the following does not end by itself before
  // the signal arrives.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{logs, logs, logs, logs, logs});
  Outcome r{};
  // `ctl` blocks until the interrupt, so it runs on a thread of its own. `r` is written there and
  // may be read only after the join.
  std::thread following([&] { r = ctl({"logs", "--helper", "--follow"}, daemon.port()); });
  // Signal dispositions belong to the whole process, so this thread can see when the command has
  // installed its handler. Sent earlier, SIGINT would take its default action and end the test
  // program.
  ASSERT_TRUE(test::eventually([] {
    struct sigaction current {};
    return ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
  }));
  ::pthread_kill(following.native_handle(), SIGINT);
  following.join();
  // Ctrl-C is the ordinary way to end the following, so the status is 0, unlike an interrupted
  // wait for a reply.
  EXPECT_EQ(r.status, exitOk) << r.err;
  // The later replies repeat the same log and add no line, so the output is the same however many
  // of them were read before the signal.
  EXPECT_EQ(r.out, "h1\n");
  EXPECT_EQ(r.err, "");
}

// When the helper is down its own log is what tells why: logs says where the system keeps it.
TEST(Ctl, LogsWithTheHelperDownSaysWhereItsLogIs) {
  const Outcome r = ctl({"logs"}, test::freePort());
  EXPECT_EQ(r.status, exitNoDaemon);
  // What follows the first line feed: the first line reports that the helper is down, and the hint
  // on its log is the second.
  const std::string second = r.err.substr(r.err.find('\n') + 1);
  // Either hint is accepted, since which one is given can differ between machines. The second
  // names the log in the run directory below the installation's base, here /nonexistent.
  EXPECT_TRUE(second ==
                  "quillmarctl: while it is down, its state and last lines: systemctl status "
                  "quillmar-helper; its whole log: sudo journalctl -u quillmar-helper\n" ||
              second ==
                  "quillmarctl: while it is down, its log: sudo tail -n 40 '/nonexistent/run/helper.log'\n")
      << r.err;
  // The hint belongs to the logs verb; a status against an unused port must not carry it.
  EXPECT_EQ(ctl({"status"}, test::freePort()).err.find("while it is down"), std::string::npos);

  // A port that the service manager holds for a helper that did not start is not accepted on.
  if (::geteuid() != 0) return;
  // A listening socket completes connections in the kernel although nobody accepts them, so the
  // connect succeeds and the command then waits in vain until its 0.3 s are over.
  const test::Listening held(0);
  const Outcome queued = ctl({"logs", "--timeout", "0.3"}, held.port);
  EXPECT_EQ(queued.status, exitNoDaemon);
  // The first line may differ from the case without a listener, so just the hint after it is
  // compared.
  EXPECT_EQ(queued.err.substr(queued.err.find('\n') + 1), second) << queued.err;
}

// Odd spacing and an unknown member make the comparison strict: any parse and rewrite on the way
// to standard output would change the text.
TEST(Ctl, JsonPrintsTheReplyExactlyAsItCame) {
  const std::string reply = R"({ "version":"1.0.3","ok" : true,"connected":false , "extra":[1,2]})";
  const Outcome r = ctlAgainst({"status", "--json"}, reply);
  EXPECT_EQ(r.status, exitOk);
  EXPECT_EQ(r.out, reply + "\n");
  EXPECT_EQ(r.err, "");
}

// The extra line for refusals that the helper's log may explain. It does not follow "bad request",
// "not permitted" or an unknown location.
const std::string LOG_HINT = "quillmarctl: the helper's log may tell why: quillmarctl logs --helper\n";

// With --json the two streams serve two readers: the refusal as it came goes to standard output,
// and the explanation for a person goes to standard error. The exit status still tells a script
// that it failed.
TEST(Ctl, JsonRefusalIsPrintedAndStillFails) {
  const std::string reply = R"({"ok":false,"error":"Unknown location"})";
  const Outcome r = ctlAgainst({"--json", "connect", "xx", "--iid", "i"}, reply);
  EXPECT_EQ(r.status, exitRefused);
  EXPECT_EQ(r.out, reply + "\n");
  EXPECT_EQ(r.err, "quillmarctl: Unknown location \"xx\" (quillmarctl locations --iid i lists them)\n");
}

TEST(Ctl, JsonKeepsEscapeCodesThatTheHumanFormStrips) {
  const std::string reply = R"({"ok":true,"sb":"\u001b[31mFATAL\u001b[0m start","helper":"h","tun":""})";
  EXPECT_EQ(ctlAgainst({"logs", "--engine", "--json"}, reply).out, reply + "\n");
  EXPECT_EQ(ctlAgainst({"logs", "--engine"}, reply).out, "FATAL start\n");
}

// Whatever bytes the helper, the engine or the server list put in a text, the terminal is shown
// them, never handed them: a carriage return cannot paint a line over the refusal.
TEST(Ctl, ControlCharactersInWhatTheHelperSaysAreShownEscaped) {
  // The escapes are for the JSON parser to decode. They cover a colour sequence, a carriage return
  // followed by a false success message, a bell, a backspace, and the one-character forms U+009B
  // and U+009D that some terminals read as the start of a control sequence.
  const std::string engine =
      R"(\u001b[31mFATAL\u001b[0m x\rquillmarctl: connected to nl-ams\u0007\b\u009b2J\u009d0;t)";
  // The same text as it must be shown: the colour codes vanish, and the other control characters
  // turn into visible backslash forms. Being a raw string, it holds real backslashes.
  const std::string shown = R"(FATAL x\rquillmarctl: connected to nl-ams\a\b\u009b2J\u009d0;t)";
  const std::string before = R"({"ok":true,"sb":"","helper":"1 old","tun":""})";
  // The raw string ends at its first closing parenthesis followed by a quote, so its text ends in
  // the opening parenthesis; the closing one comes from the last piece.
  const std::string refusal = R"({"ok":false,"error":"Connect failed ()" + engine + ")\"}";
  const std::string after = R"({"ok":true,"sb":"","helper":"1 old\n2 engine start failed )" + engine + "\"}";
  // On a terminal a connect is framed by two requests for the logs, so the refusal is the second
  // exchange. The line in `after` that `before` lacks is what gets shown.
  FakeDaemon daemon(
      std::vector<FakeDaemon::Exchange>{{{before + "\n"}}, {{refusal + "\n"}}, {{after + "\n"}}});
  const Outcome refused = ctl({"connect", "de-fra", "--iid", "i"}, daemon.port(), true);
  EXPECT_EQ(refused.status, exitRefused);
  // The carriage return and the erase sequence here are the program's own, clearing its progress
  // line; what the helper sent appears in escaped form in both places.
  EXPECT_EQ(refused.err, "connecting to de-fra\u2026\r\033[Kquillmarctl: Connect failed (" + shown +
                             ")\nquillmarctl: the helper logged:\n  2 engine start failed " + shown + "\n");

  // A line feed inside a log remains a line break, since it separates the log's lines, while the
  // carriage return in the first line is escaped. The title sequence in the helper's line is not
  // dropped like a colour code but spelled out as \e]0;t\a.
  const std::string logs = R"({"ok":true,"sb":"a\rb\nc\u009b","helper":"h\u001b]0;t\u0007","tun":"t\u001b"})";
  EXPECT_EQ(ctlAgainst({"logs"}, logs).out,
            "--- engine log ---\na\\rb\nc\\u009b\n--- helper log ---\nh\\e]0;t\\a\n");
  EXPECT_EQ(ctlAgainst({"logs", "--json"}, logs).out, logs + "\n");
}

TEST(Ctl, RefusalPutsTheDaemonsErrorOnStandardError) {
  // Unknown locations get advice on listing the ids, with the --iid that was given, and a refusal
  // without an error text gets a general sentence. The first and the last rows end with the hint
  // on the helper's log.
  const struct {
    std::string reply;
    std::string err;
  } cases[] = {
      {R"({"ok":false,"error":"No connection to server list"})",
       "quillmarctl: No connection to server list\n" + LOG_HINT},
      {R"({"ok":false,"error":"bad request"})", "quillmarctl: bad request\n"},
      {R"({"ok":false,"error":"not permitted"})", "quillmarctl: not permitted\n"},
      // the helper logs nothing for it; what it can be told is where the ids come from
      {R"({"ok":false,"error":"Unknown location"})",
       "quillmarctl: Unknown location \"de-fra\" (quillmarctl locations --iid i lists them)\n"},
      {R"({"ok":false})", "quillmarctl: the helper refused the request\n" + LOG_HINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const Outcome r = ctlAgainst({"connect", "de-fra", "--iid", "i"}, c.reply);
    EXPECT_EQ(r.status, exitRefused);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The same refusal must read the same from locations; the first row is used again for it.
  const Outcome listed = ctlAgainst({"locations", "--iid", "i"}, cases[0].reply);
  EXPECT_EQ(listed.status, exitRefused);
  EXPECT_EQ(listed.err, cases[0].err);
}

// On a terminal: the lines the helper logged since the request went out follow its refusal.
TEST(Ctl, RefusalOnATerminalShowsWhatTheHelperLoggedMeanwhile) {
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{
      {{R"({"ok":true,"sb":"","helper":"1 old\n2 old","tun":""})"
        "\n"}},
      {{R"({"ok":false,"error":"VPN engine failed to start"})"
        "\n"}},
      {{R"({"ok":true,"sb":"","helper":"2 old\n3 engine not started: \u001b[1m/x is writable\n4 more","tun":""})"
        "\n"}}});
  // The last argument makes standard error count as a terminal; without it there would be neither
  // the progress line nor the requests for the logs.
  const Outcome r = ctl({"connect", "de-fra", "--iid", "i"}, daemon.port(), true);
  EXPECT_EQ(r.status, exitRefused);
  EXPECT_EQ(r.err,
            "connecting to de-fra\u2026\r\033[K"
            "quillmarctl: VPN engine failed to start\n"
            "quillmarctl: the helper logged:\n  3 engine not started: /x is writable\n  4 more\n");
  // The first request for the logs has to go out before the connect, or there would be nothing to
  // tell the helper's older lines from the new ones.
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"logs\"}\n{\"cmd\":\"connect\",\"iid\":\"i\",\"loc\":\"de-fra\"," +
                                  DEFAULT_OPTS + "}\n{\"cmd\":\"logs\"}\n");
}

// On a terminal a connect shows how long it has waited, on one line that is cleared at the end.
TEST(Ctl, ConnectOnATerminalShowsTheSecondsWaitedUntilItEnds) {
  // The first exchange serves the look at the logs that comes before a connect on a terminal; the
  // connect itself then meets silence.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{{{R"({"ok":true,"sb":"","helper":"","tun":""})"
                                                        "\n"}},
                                                      {{}, FakeDaemon::Manner::staysSilent}});
  // With a limit of 1.5 s the count is drawn once, at 1 s, and the wait ends before 2 s, so the
  // expected progress text is fixed.
  const Outcome r = ctl({"connect", "de-fra", "--iid", "i", "--timeout", "1.5"}, daemon.port(), true);
  EXPECT_EQ(r.status, exitNoReply);
  // rfind with position 0 can match at the very start alone, which makes it a test of the prefix.
  // The erase sequence must come before the message, or the rest of the progress line would stay
  // visible behind it.
  EXPECT_EQ(r.err.rfind("connecting to de-fra\u2026\rconnecting to de-fra\u2026 1 s\r\033[Kquillmarctl: ", 0),
            0u)
      << r.err;
}

// On a terminal, Ctrl-C ends the wait with what it means for the request rather than silently.
TEST(Ctl, InterruptOnATerminalEndsTheWaitSayingTheHelperMayStillComplete) {
  // Without --timeout the silent connect would wait for the default of 120 s, so a test that ends
  // quickly shows that the interrupt ended it.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{{{R"({"ok":true,"sb":"","helper":"","tun":""})"
                                                        "\n"}},
                                                      {{}, FakeDaemon::Manner::staysSilent}});
  Outcome r{};
  std::thread waiting([&] { r = ctl({"connect", "de-fra", "--iid", "i"}, daemon.port(), true); });
  // Sent once it is caught: before, it would end the test.
  ASSERT_TRUE(test::eventually([] {
    // The new disposition is null, so this reads the present one and changes nothing.
    struct sigaction current {};
    return ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_DFL;
  }));
  ::pthread_kill(waiting.native_handle(), SIGINT);
  waiting.join();
  // The request had been sent, so the outcome is unknown and the status is the one for a missing
  // reply, not 0 as when following the logs.
  EXPECT_EQ(r.status, exitNoReply);
  EXPECT_NE(r.err.find("\r\033[Kquillmarctl: interrupted before the helper on 127.0.0.1:" +
                       std::to_string(daemon.port()) + " replied; it may still complete the request"),
            std::string::npos)
      << r.err;
}

TEST(Ctl, ReplyIsReadUpToItsFirstLineFeedHoweverItArrives) {
  // The reply is a line, not a packet. Four writes have to be joined; a reply without its line
  // feed counts once the connection closes; and a second line is ignored, or the kill switch would
  // be reported off.
  const std::vector<std::vector<std::string>> cases = {
      {R"({"ok":tr)", R"(ue,"o)", R"(n":true})", "\n"},  // several TCP writes
      {R"({"ok":true,"on":true})"},                      // no line feed, then the close
      {R"({"ok":true,"on":true})"
       "\n"
       R"({"ok":true,"on":false})"
       "\n"},
  };
  for (const auto& pieces : cases) {
    SCOPED_TRACE(pieces.front());
    // Answers the status question that follows a kill switch switched on. As it says connected,
    // the output lacks the remark about being in force only while connected.
    const std::string connected = R"({"ok":true,"connected":true,"since":0,"loc":"x","killswitch":true})";
    FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{{pieces}, {{connected + "\n"}}});
    const Outcome r = ctl({"killswitch", "on"}, daemon.port());
    EXPECT_EQ(r.status, exitOk) << r.err;
    EXPECT_EQ(r.out, "kill switch on\n");
  }
}

TEST(Ctl, ReplyThatIsNotTheDaemonsFails) {
  // Besides broken JSON and an empty line, valid JSON is refused too when it has the wrong shape:
  // an ok that is a string, and an array around the object.
  const std::vector<std::vector<std::string>> cases = {
      {R"({"ok":tr)"},  // cut off by the close
      {"hello\n"},
      {"\n"},
      {R"({"ok":"yes"})"
       "\n"},
      {R"([{"ok":true}])"
       "\n"},
  };
  for (const auto& pieces : cases) {
    SCOPED_TRACE(pieces.front());
    FakeDaemon daemon(pieces);
    // Disconnect prints nothing from the reply but its success, so a lax check would pass
    // unnoticed here as "disconnected".
    const Outcome r = ctl({"disconnect"}, daemon.port());
    EXPECT_EQ(r.status, exitRefused);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is not a reply of the helper"), std::string::npos) << r.err;
  }
}

TEST(Ctl, CloseWithoutReplyFails) {
  // No pieces means that the daemon reads the request and then closes; the request check below
  // confirms that it was read.
  FakeDaemon daemon(std::vector<std::string>{});
  const Outcome r = ctl({"status"}, daemon.port());
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(r.status, exitRefused);
  EXPECT_EQ(r.err, "quillmarctl: the helper on 127.0.0.1:" + std::to_string(daemon.port()) +
                       " closed the connection without a reply\n");
}

// Writing to a socket whose other end is closed raises SIGPIPE, which by default would end this
// whole test program. Getting as far as the checks therefore shows that the client takes the
// failure as an error code.
TEST(Ctl, DaemonThatClosesWithoutReadingFailsWithoutSigpipe) {
  FakeDaemon daemon(std::vector<std::string>{}, FakeDaemon::Manner::closesAtOnce);
  // Larger than the socket buffers, so the send is still going when the close arrives. The command
  // line refuses a request this long, so it goes to the client directly.
  const nlohmann::json request{{"cmd", "connect"}, {"pad", std::string(800'000, 'a')}};
  // The call goes past the command line's checks, with 5 s as its limit; the expected kind is that
  // of a missing reply, since the connection was made.
  const Answer answered = ask(daemon.port(), request, 5s, true);
  EXPECT_EQ(answered.kind, Answer::Kind::noReply);
}

TEST(Ctl, NothingListeningSaysTheDaemonIsNotRunningAndHowToStartIt) {
  const std::uint16_t port = test::freePort();
  const Outcome r = ctl({"status"}, port);
  EXPECT_EQ(r.status, exitNoDaemon);
  EXPECT_EQ(r.out, "");
  // Just the beginning is compared, up to "sudo ", as the command that starts the helper is not
  // the same everywhere.
  EXPECT_EQ(r.err.rfind("quillmarctl: the Quillmar helper is not running (nothing answers on 127.0.0.1:" +
                            std::to_string(port) + "); start it with: sudo ",
                        0),
            0u)
      << r.err;
  // The first line feed is also the last character, so the message is one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

// A stand-in for the helper run by nobody in a process of its own, as someone who took the port
// while the helper was down would: it takes one connection, answers a request line as the helper
// would a kill-switch request and prints what it received. It gives up after 5 s.
class ImpostorProcess {
 public:
  // Returns once the child listens, because the child prints its port after listen. The write end
  // of the pipe is closed here at the end of the constructor: as long as this process held it,
  // reading up to the end in `received` would never finish.
  ImpostorProcess() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    output = Fd(ends[0]);
    const Fd write(ends[1]);
    // Started through setpriv without supplementary groups, so the listening socket belongs to uid
    // 65534; this is what the command must notice.
    child = test::launched(
        {SETPRIV,
         {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/python3", "-c", SCRIPT},
         std::nullopt,
         "",
         write.get()});
    // If the child does not report within the limit the line is empty and stoi throws, which fails
    // the test instead of leaving port 0 in use.
    const std::string first = lineWithin(5s);
    port = static_cast<std::uint16_t>(std::stoi(first));
  }
  // The kill comes before the wait, so a test that ends early does not sit through the child's own
  // time limits.
  ~ImpostorProcess() {
    child->signal(SIGKILL);
    child->wait();
  }

  // Everything it received, once it has ended.
  std::string received() {
    // Reads until the child has closed its end, thus after its last print. The port line is gone
    // by then, as the constructor consumed it.
    const std::string rest = readAll(output.get());
    child->wait();
    // Skips the "received:" label. A request has colons of its own, but the label's is the first.
    // Without a label npos + 1 is 0 and the whole rest comes back.
    return rest.substr(rest.find(':') + 1);
  }

  // Chosen by the kernel in the child, so parallel runs do not collide.
  std::uint16_t port = 0;

 private:
  // Binding to port 0 lets the kernel choose. The port is printed with a flush, since Python
  // buffers output to a pipe and the constructor would otherwise wait in vain. A client that
  // closes without sending gets no reply, and the label is then printed with nothing after it.
  static constexpr const char* SCRIPT = R"(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(5)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(5)
data = b""
while b"\n" not in data:
    chunk = c.recv(4096)
    if not chunk:
        break
    data += chunk
if data:
    c.sendall(b'{"ok":true,"on":false}\n')
sys.stdout.write("received:" + data.decode())
)";

  // Reads byte by byte so that nothing beyond the line feed is taken; the rest belongs to
  // `received`. The limit applies to each wait for a byte and not to the line as a whole. On a
  // timeout or the end of the pipe it returns what it has.
  std::string lineWithin(std::chrono::milliseconds limit) {
    std::string line;
    char c;
    pollfd p{output.get(), POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(output.get(), &c, 1) == 1 &&
           c != '\n')
      line += c;
    return line;
  }

  // The read end of the pipe that carries the child's standard output.
  Fd output;
  std::unique_ptr<Child> child;
};

// The real executable is used, without --insecure-any-daemon, so the check of the listener's owner
// is in force whoever runs the test.
TEST(Ctl, AListenerRunByNobodyIsSentNothing) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  ImpostorProcess impostor;
  const auto r = runTool(QUILLMARCTL, {"--port", std::to_string(impostor.port), "killswitch", "off"});
  EXPECT_EQ(r->status, exitNoDaemon);
  EXPECT_EQ(r->output, "quillmarctl: the process answering on 127.0.0.1:" + std::to_string(impostor.port) +
                           " is not the root helper (uid 65534)\n");
  // The connection was made, as the owner is learnt from it, but the impostor read the end of the
  // stream before a single byte.
  EXPECT_EQ(impostor.received(), "");
}

// The counterpart of the test before: the same listener, with the option that waives the check,
// gets the full request, and its reply is taken at its word.
TEST(Ctl, InsecureAnyDaemonSendsToWhoeverAnswers) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  ImpostorProcess impostor;
  const auto r = runTool(
      QUILLMARCTL, {"--port", std::to_string(impostor.port), "--insecure-any-daemon", "killswitch", "off"});
  EXPECT_EQ(r->status, exitOk) << r->output;
  EXPECT_EQ(r->output, "kill switch off\n");
  EXPECT_EQ(impostor.received(), "{\"cmd\":\"killswitch\",\"on\":false}\n");
}

TEST(Ctl, UsageErrorsNameTheWordExitWithTwoAndSendNothing) {
  // Suggestions come for near misses and for beginnings: "stat" leads to status, "kill" to
  // killswitch, and "--kill=1" is matched without its value, while "xyzzy" and "-x" are too far
  // from anything. The port 065536 is judged by its number, one above the highest port. In the
  // bypass name that is not UTF-8 the bad byte and the escape character are shown as \xe9 and \e.
  const struct {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
    std::string help;     // the help it points at
  } cases[] = {
      {{"--json"},
       "a command is required: status, connect, locations, disconnect, killswitch, lockdown, logs, version, "
       "doctor or "
       "bugreport",
       ""},
      {{"stat"}, R"(unknown command "stat" (did you mean "status"?))", ""},
      {{"disconect"}, R"(unknown command "disconect" (did you mean "disconnect"?))", ""},
      {{"kill", "on"}, R"(unknown command "kill" (did you mean "killswitch"?))", ""},
      {{"--json", "xyzzy"}, R"(unknown command "xyzzy")", ""},
      {{"help", "stat"}, R"(unknown command "stat" (did you mean "status"?))", ""},
      {{"status", "extra"}, R"(unexpected argument "extra")", "status "},
      {{"--bogus", "status"}, R"(unknown option "--bogus")", "status "},
      {{"connect", "de-fra", "--iid", "i", "--bogus"}, R"(unknown option "--bogus")", "connect "},
      {{"connect", "de-fra"}, "--iid is required", "connect "},
      {{"connect", "--iid", "i"}, "LOCATION is required", "connect "},
      {{"locations"}, "--iid is required", "locations "},
      {{"killswitch"}, "STATE is required", "killswitch "},
      {{"killswitch", "maybe"}, R"(STATE: "maybe" is not on or off)", "killswitch "},
      {{"logs", "--engine", "--helper"}, "--engine and --helper exclude each other", "logs "},
      {{"logs", "-n", "0"},
       R"(--lines: "0" is not a number of lines from 1 to 40, which is all the helper gives of each log)",
       "logs "},
      {{"logs", "--lines", "41"},
       R"(--lines: "41" is not a number of lines from 1 to 40, which is all the helper gives of each log)",
       "logs "},
      {{"logs", "-f", "--json"},
       "-n and -f do not go with --json, which prints the helper's reply as it came",
       "logs "},
      {{"--json", "logs", "-n", "3"},
       "-n and -f do not go with --json, which prints the helper's reply as it came",
       "logs "},
      {{"status", "--jsn"}, R"(unknown option "--jsn" (did you mean "--json"?))", "status "},
      {{"logs", "--folow"}, R"(unknown option "--folow" (did you mean "--follow"?))", "logs "},
      {{"logs", "-engine"}, R"(unknown option "-engine" (did you mean "--engine"?))", "logs "},
      {{"connect", "x", "--iid", "i", "--kill=1"},
       R"(unknown option "--kill=1" (did you mean "--killswitch"?))",
       "connect "},
      {{"--verbos", "status"}, R"(unknown option "--verbos" (did you mean "--verbose"?))", "status "},
      {{"status", "-x"}, R"(unknown option "-x")", "status "},
      {{"connect", "de-fra", "--iid", "i", "--bypass", ""},
       R"(--bypass: "" is not a process name the helper takes: 1 to 128 characters of UTF-8 text)",
       "connect "},
      {{"connect", "de-fra", "--iid", "i", "--bypass", std::string(129, 'a')},
       "--bypass: \"" + std::string(129, 'a') +
           "\" is not a process name the helper takes: 1 to 128 characters of UTF-8 text",
       "connect "},
      {{"connect", "de-fra", "--iid", "i", "--bypass", "caf\xe9\x1b"},
       R"(--bypass: "caf\xe9\e" is not a process name the helper takes: 1 to 128 characters of UTF-8 text)",
       "connect "},
      {{"status", "--port", "0"}, R"(--port: "0" is not a port number from 1 to 65535)", "status "},
      {{"status", "--port", "x"}, R"(--port: "x" is not a port number from 1 to 65535)", "status "},
      {{"status", "--port", "065536"}, R"(--port: "065536" is not a port number from 1 to 65535)", "status "},
      {{"status", "--timeout", "0"},
       R"(--timeout: "0" is not a number of seconds above 0 and at most 86400)",
       "status "},
      {{"status", "--timeout", "soon"},
       R"(--timeout: "soon" is not a number of seconds above 0 and at most 86400)",
       "status "},
  };
  // `ctl` appends its own --port to each row, so the rows with a bad port carry the option twice,
  // and the bad value still has to be the one reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Nothing listens here: a request that went out would end in status 3, not 2.
    const Outcome r = ctl(c.args, test::freePort());
    EXPECT_EQ(r.status, exitUsage) << r.err;
    EXPECT_EQ(r.out, "");
    // The help column is empty or ends in a space, so that "--help" can follow it directly in both
    // cases.
    EXPECT_EQ(r.err, "quillmarctl: " + c.message + "\nRun 'quillmarctl " + c.help + "--help' for usage.\n");
  }
}

// The helper keeps the first 200 names and drops the rest without a word: more are a usage error.
TEST(Ctl, MoreBypassNamesThanTheHelperKeepsAreAUsageError) {
  std::vector<std::string> args = {"connect", "de-fra", "--iid", "i"};
  // The names app0 to app199, exactly as many as the limit allows; this run has to go through to
  // the daemon.
  for (int i = 0; i < 200; ++i) args.insert(args.end(), {"--bypass", "app" + std::to_string(i)});
  FakeDaemon daemon({R"({"ok":true})"
                     "\n"});
  EXPECT_EQ(ctl(args, daemon.port()).status, exitOk);
  args.insert(args.end(), {"--bypass", "one-more"});
  // The 201st name is refused before a connection is tried: with nothing listening, a later check
  // would have ended in exitNoDaemon.
  const Outcome r = ctl(args, test::freePort());
  EXPECT_EQ(r.status, exitUsage);
  EXPECT_EQ(
      r.err,
      "quillmarctl: --bypass: given 201 times; a connect takes 200 process names at most, and the helper "
      "drops the rest\nRun 'quillmarctl connect --help' for usage.\n");
}

// The helper reads a request line of 65536 bytes whole; a longer one may reach it cut off, and it
// would refuse that as a bad request.
TEST(Ctl, ARequestLongerThanTheHelperReadsIsRefusedNamingTheOption) {
  // Names are limited to 128 characters, not bytes. With three bytes to a character a name can
  // take 384 bytes, which is how fewer than 200 names can fill 65536.
  const auto euros = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u20ac";  // three bytes
    return s;
  };
  std::vector<std::string> names;
  // Builds the same object as the command and measures its text, so quotes, commas and the option
  // names are counted without a fixed figure. The line feed that ends the request is not part of
  // it.
  const auto length = [&] {
    return nlohmann::json{{"cmd", "connect"},
                          {"iid", "i"},
                          {"loc", "de-fra"},
                          {"opts",
                           {{"bypass_apps", names},
                            {"cleanweb", false},
                            {"discover_lan", false},
                            {"killswitch", false},
                            {"small_packets", false},
                            {"webblock", false}}}}
        .dump()
        .size();
  };
  while (65536 - length() > 487) names.push_back(euros(128));
  while (65536 - length() > 130) names.push_back(euros(10));
  // Each long name costs 387 bytes with its quotes and comma, each short one 33, so the loops
  // leave between 98 and 130 bytes. The empty entry takes 3 of them, and 95 to 127 remain for its
  // letters. One more letter therefore still keeps the name within 128 characters.
  names.push_back("");
  names.back() = std::string(65536 - length(), 'a');  // quotes and comma counted already
  // The rest of the test depends on hitting the limit to the byte, and on staying within 200 names
  // so that the rule on their number cannot be what refuses the request.
  ASSERT_EQ(length(), 65536u);
  ASSERT_LE(names.size(), 200u);
  std::vector<std::string> args = {"connect", "de-fra", "--iid", "i"};
  for (const std::string& name : names) args.insert(args.end(), {"--bypass", name});

  FakeDaemon daemon({R"({"ok":true})"
                     "\n"});
  const Outcome longest = ctl(args, daemon.port());
  EXPECT_EQ(longest.status, exitOk) << longest.err;
  // The 65536 bytes and the line feed, which does not count towards the limit.
  EXPECT_EQ(daemon.request().size(), 65537u);

  // The last argument is the name that was fitted, so one letter makes the request 65537 bytes
  // long. The length of the whole is now the sole rule that is broken.
  args.back() += "a";
  const Outcome over = ctl(args, test::freePort());
  EXPECT_EQ(over.status, exitUsage);
  EXPECT_EQ(
      over.err,
      "quillmarctl: --bypass: these names make the request 65537 bytes long, more than the 65536 the helper "
      "reads; give fewer or shorter names\nRun 'quillmarctl connect --help' for usage.\n");
}

// What the daemon would refuse as "bad request" never leaves quillmarctl.
TEST(Ctl, IdentifiersTheDaemonWouldRefuseAreUsageErrors) {
  // The two rules differ in length and in the dot, which a location may have and an installation
  // id may not: "us.nyc" passes as the one, "my.install" fails as the other.
  const std::string locRule = "1 to 48 characters of letters A-Z a-z, digits, '-', '_', '.'";
  const std::string iidRule = "1 to 64 characters of letters A-Z a-z, digits, '-', '_'";
  // The lengths 49 and 65 are one above the limits. The accented letter is valid UTF-8 and is
  // shown as it is, yet refused, since the rule allows the letters A to Z alone.
  const struct {
    std::string location;
    std::string iid;
    std::string message;
  } cases[] = {
      {"", "i", R"(location "" is not valid: it takes )" + locRule},
      {std::string(49, 'a'), "i",
       "location \"" + std::string(49, 'a') + "\" is not valid: it takes " + locRule},
      {"de fra", "i", R"(location "de fra" is not valid: it takes )" + locRule},
      {"de/fra", "i", R"(location "de/fra" is not valid: it takes )" + locRule},
      {"d\xc3\xa9", "i", "location \"d\xc3\xa9\" is not valid: it takes " + locRule},
      {"de-fra", "", R"(installation id "" is not valid: it takes )" + iidRule},
      {"de-fra", std::string(65, 'i'),
       "installation id \"" + std::string(65, 'i') + "\" is not valid: it takes " + iidRule},
      {"de-fra", "my.install", R"(installation id "my.install" is not valid: it takes )" + iidRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome r = ctl({"connect", c.location, "--iid", c.iid}, test::freePort());
    EXPECT_EQ(r.status, exitUsage);
    EXPECT_EQ(r.err, "quillmarctl: " + c.message + "\nRun 'quillmarctl connect --help' for usage.\n");
    // The rows with a bad location end here, as the locations verb takes none. The others go on to
    // show that it applies the same rule to --iid.
    if (c.location != "de-fra") continue;
    const Outcome listed = ctl({"locations", "--iid", c.iid}, test::freePort());
    EXPECT_EQ(listed.status, exitUsage);
    EXPECT_EQ(listed.err, "quillmarctl: " + c.message + "\nRun 'quillmarctl locations --help' for usage.\n");
  }
}

// Status 4, apart from 3 (no helper): the request went out, and the helper may still carry it out.
TEST(Ctl, SilentHelperEndsInTheTimeLimitWithStatusFour) {
  // The daemon takes the request and never replies, so the command cannot know whether it was
  // carried out; the message says so and names the commands that tell.
  FakeDaemon daemon(std::vector<std::string>{}, FakeDaemon::Manner::staysSilent);
  const Outcome r = ctl({"status", "--timeout", "0.2"}, daemon.port());
  EXPECT_EQ(r.status, exitNoReply);
  EXPECT_EQ(r.out, "");
  // The limit appears as 0.2, as it was given, and not rounded to whole seconds.
  EXPECT_EQ(r.err,
            "quillmarctl: the helper on 127.0.0.1:" + std::to_string(daemon.port()) +
                " did not reply within 0.2 s (--timeout sets the limit); it may still complete the "
                "request: quillmarctl status shows the connection, quillmarctl logs --helper what it did\n");
}

// A listener that never accepts shows no owner: nothing is sent, so the status is 3, not 4.
TEST(Ctl, AListenerThatDoesNotAcceptIsSentNothingAndEndsWithStatusThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "whose the listener is is checked only as root";
  // The listener belongs to another user and never accepts during the run; the kernel alone
  // completes the connection.
  const test::Listening squatter(test::NOBODY);
  const Outcome r = ctl({"status", "--timeout", "0.3"}, squatter.port);
  EXPECT_EQ(r.status, exitNoDaemon);
  EXPECT_EQ(r.err,
            "quillmarctl: nothing accepted the connection on 127.0.0.1:" + std::to_string(squatter.port) +
                " within 0.3 s (--timeout sets the limit); nothing was sent\n");
  // The finished connection is still in the queue after the command has ended, so it can be
  // accepted now to see what was sent over it.
  pollfd queued{squatter.fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 2000), 1);
  const Fd taken = squatter.accept();
  char byte;
  // A result of 0 is the end of the stream. A byte sent before the close would be delivered first
  // and give 1.
  EXPECT_EQ(::recv(taken.get(), &byte, 1, 0), 0) << "closed without a byte";
}

// The help in its own words, not the parser's notation of types, ranges, defaults and rules.
TEST(Ctl, HelpNamesEachValueAndStatesDefaultsInWords) {
  const Outcome top = ctl({"--help"}, test::freePort());
  EXPECT_NE(top.out.find("--timeout SECONDS "), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("(default 120, which outlasts the longest connect"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("--port PORT "), std::string::npos) << top.out;
  // The 1 is the port in the installation that `ctl` passes, so the help has to state the default
  // of the installation and not a fixed number.
  EXPECT_NE(top.out.find("(default 1)"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("4 no reply within --timeout"), std::string::npos) << top.out;
  const Outcome connect = ctl({"connect", "--help"}, test::freePort());
  EXPECT_NE(connect.out.find("Usage: quillmarctl connect [OPTIONS] LOCATION --iid ID\n"), std::string::npos)
      << connect.out;
  EXPECT_NE(connect.out.find("--bypass APP "), std::string::npos) << connect.out;
  // Where a location id comes from, and what an installation id is.
  EXPECT_NE(connect.out.find("Location id, one of those that quillmarctl locations --iid ID lists"),
            std::string::npos)
      << connect.out;
  EXPECT_NE(connect.out.find("Installation id: the id the Quillmar service knows this installation"),
            std::string::npos)
      << connect.out;
  const Outcome killswitch = ctl({"killswitch", "--help"}, test::freePort());
  EXPECT_NE(killswitch.out.find("STATE on|off "), std::string::npos) << killswitch.out;
  // A file named once; doctor's exit status in its own terms.
  const Outcome bugreport = ctl({"bugreport", "--help"}, test::freePort());
  EXPECT_NE(bugreport.out.find("Usage: quillmarctl bugreport [OPTIONS] [FILE]\n"), std::string::npos)
      << bugreport.out;
  // The file's name must not be followed by a second FILE for the kind of its value.
  EXPECT_EQ(bugreport.out.find("FILE FILE"), std::string::npos) << bugreport.out;
  const Outcome doctor = ctl({"doctor", "--help"}, test::freePort());
  EXPECT_NE(doctor.out.find("Exit status: 0 every check that ran passed; 1 a check did not pass"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(
      top.out.find("1 the helper refused (doctor: a check did not pass; bugreport: the report could not "
                   "be written)"),
      std::string::npos)
      << top.out;
  // Each of these is a piece of the parser's own notation. The equals sign and the ellipsis must
  // be absent from the entire text, so help text added later may not use them either.
  for (const Outcome& r :
       {top, connect, killswitch, bugreport, doctor, ctl({"logs", "--help"}, test::freePort())})
    for (const char* raw : {"REQUIRED", "UINT", "TEXT", "Excludes", "=", " ...", "{on,off}", "[1 - 65535]"})
      EXPECT_EQ(r.out.find(raw), std::string::npos) << raw << " in\n" << r.out;
  // Without a command, the program's help.
  const auto bare = runTool(QUILLMARCTL, {});
  EXPECT_EQ(bare->status, exitOk);
  EXPECT_EQ(bare->output, runTool(QUILLMARCTL, {"--help"})->output);
}

// After a verb the program's options work too, and its help lists them.
TEST(Ctl, HelpOfAVerbListsTheGlobalOptions) {
  for (const std::string verb :
       {"status", "connect", "disconnect", "killswitch", "logs", "version", "doctor"}) {
    SCOPED_TRACE(verb);
    const std::string help = ctl({verb, "--help"}, test::freePort()).out;
    // The position of the heading is the starting point for the searches below, so an option
    // mentioned higher up does not count as listed.
    const std::size_t global = help.find("\nGlobal options:\n");
    ASSERT_NE(global, std::string::npos) << help;
    for (const char* option : {"--port PORT ", "--json ", "--insecure-any-daemon ", "--timeout SECONDS "})
      EXPECT_NE(help.find(option, global), std::string::npos) << option;
    // Both are absent from the heading to the end of the text: --help is listed with the verb's
    // own options or not at all, and --version belongs to the program.
    EXPECT_EQ(help.find("--version", global), std::string::npos);
    EXPECT_EQ(help.find("--help", global), std::string::npos);
  }
  // The program's own help shows these options as its ordinary ones, without the heading.
  EXPECT_EQ(ctl({"--help"}, test::freePort()).out.find("Global options"), std::string::npos);
}

TEST(Ctl, HelpOnEveryVerbAndVersionExitWithZero) {
  for (const std::string verb :
       {"status", "connect", "locations", "disconnect", "killswitch", "logs", "doctor", "bugreport"}) {
    SCOPED_TRACE(verb);
    // The port is unused, so a status of 0 also shows that help is given without asking the
    // helper.
    const Outcome r = ctl({verb, "--help"}, test::freePort());
    EXPECT_EQ(r.status, exitOk);
    EXPECT_NE(r.out.find("Usage: quillmarctl " + verb), std::string::npos) << r.out;
  }
  const Outcome top = ctl({"--help"}, test::freePort());
  EXPECT_EQ(top.status, exitOk);
  EXPECT_NE(top.out.find("connect"), std::string::npos);

  // The option prints this program's version alone, while the verb version adds the helper's.
  const Outcome version = ctl({"--version"}, test::freePort());
  EXPECT_EQ(version.status, exitOk);
  EXPECT_EQ(version.out, "quillmarctl 1.0.3\n");
}

TEST(Ctl, HelpVerbExplainsTheProgramOrOneCommand) {
  const Outcome top = ctl({"help"}, test::freePort());
  EXPECT_EQ(top.status, exitOk);
  // The texts are compared whole, so both ways to the help must produce the same output, down to
  // the last line feed.
  EXPECT_EQ(top.out, ctl({"--help"}, test::freePort()).out);
  for (const std::string verb :
       {"status", "connect", "locations", "disconnect", "killswitch", "logs", "help", "version", "doctor"}) {
    SCOPED_TRACE(verb);
    const Outcome r = ctl({"help", verb}, test::freePort());
    EXPECT_EQ(r.status, exitOk);
    EXPECT_EQ(r.out, ctl({verb, "--help"}, test::freePort()).out);
  }
}

TEST(Ctl, ExecutableAimsAtThePortGivenAndReportsThroughItsExitStatus) {
  // Checks that the executable passes its arguments, output and exit status through as the calls
  // in this process do.
  const std::uint16_t port = test::freePort();
  const auto idle = runTool(QUILLMARCTL, {"status", "--port", std::to_string(port)});
  EXPECT_EQ(idle->status, exitNoDaemon);
  EXPECT_NE(idle->output.find("is not running"), std::string::npos) << idle->output;

  FakeDaemon daemon({R"({"ok":false,"error":"Unknown location"})"
                     "\n"});
  const auto refused =
      runTool(QUILLMARCTL, {"--port", std::to_string(daemon.port()), "connect", "xx", "--iid", "i"});
  // Not a terminal: no progress line, and the command that shows the log rather than its lines.
  EXPECT_EQ(refused->status, exitRefused);
  // The output of the tool includes its standard error, so an exact comparison also rules out a
  // progress line.
  EXPECT_EQ(refused->output,
            "quillmarctl: Unknown location \"xx\" (quillmarctl locations --iid i lists them)\n");

  EXPECT_EQ(runTool(QUILLMARCTL, {"--version"})->output, "quillmarctl 1.0.3\n");
}

// The standard output of the executable as the shell redirects it.
quillmar::Outcome<ToolResult> ctlInto(const std::string& target, const std::vector<std::string>& args) {
  // The shell receives the program as $0 and its arguments as "$@", so they need no quoting;
  // `target` is pasted into the script and has to be a plain path. With exec the shell is
  // replaced, and the exit status is the program's own. Standard error is not redirected and still
  // reaches the result.
  std::vector<std::string> shArgs = {"-c", "exec \"$0\" \"$@\" >" + target, QUILLMARCTL};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  return runTool("/bin/sh", shArgs);
}

// Writes to /dev/full fail with "No space left on device". As output is buffered, such a failure
// may first show when the buffer is flushed, so the program has to check before it exits or it
// would report success for lost output.
TEST(Ctl, OutputThatCannotBeWrittenFails) {
  const std::string message = "quillmarctl: could not write to standard output: No space left on device\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"version"}, {"help"}}) {
    SCOPED_TRACE(args.front());
    const auto r = ctlInto("/dev/full", args);
    EXPECT_EQ(r->status, exitRefused);
    EXPECT_EQ(r->output, message);
  }
  // The same for output that depends on the helper: the request succeeds, yet the status is a
  // failure because the answer never reached the reader.
  FakeDaemon daemon({R"({"ok":true,"connected":false,"killswitch":false})"
                     "\n"});
  const auto status = ctlInto("/dev/full", {"status", "--port", std::to_string(daemon.port())});
  EXPECT_EQ(status->status, exitRefused);
  EXPECT_EQ(status->output, message);
}

}  // namespace
}  // namespace quillmar::cli
