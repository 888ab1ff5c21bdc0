// The whole daemon, as a process with test settings, in this test's own network namespace:
// a real HTTPS server list, the stand-in engine with a real tun device, and real nftables.
#include <fcntl.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "config/engine_config.hpp"
#include "control/wire.hpp"
#include "core/fd.hpp"
#include "core/tool.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/https_fixture.hpp"
#include "support/support.hpp"
#include "tunnel/standin.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The same twelve bytes in two forms: the tests scramble the credentials with key, and the daemon
// gets keyHex as its "obfKey". Change both together, or connects end in "No access for this
// device".
constexpr ObfKey key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
constexpr char keyHex[] = "112233445566778899aabbcc";
constexpr char nft[] = "/usr/sbin/nft";

// The list a working service would send, with extra merged in last so that its members replace
// those given here, as {{"proxy_host", ""}} does. servers is taken as it comes, array or not. The
// credentials hold two colons on purpose: the user name ends at the first, which leaves "s3cr:et"
// as the password.
json serverList(json servers, json extra = json::object()) {
  json list = {
      {"px", test::scramble("alice:s3cr:et", key)}, {"proxy_host", "127.0.0.1"}, {"servers", servers}};
  list.update(extra);
  return list;
}

// The daemon's table, or the empty text when there is none.
std::string table() {
  // nft runs from the test process, which sees the daemon's table because both live in the same
  // network namespace. A non-zero status, whatever its cause, reads as no table.
  const auto r = runTool(nft, {"list", "table", "inet", "quillmar"});
  return r->status == 0 ? r->output : std::string();
}

// Signal 0 delivers nothing and only checks that the process exists. An ended process that nobody
// has reaped still counts, so false means gone and reaped. Pid 0 stands for the caller's own
// process group and gives true, so a check that an engine is dead also fails when no engine was
// ever recorded.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ConnectFlow : public testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when it skips, so nothing below runs and the pointers stay
    // null.
    QUILLMAR_REQUIRE_PRIVATE_NETWORK();
    https = std::make_unique<test::HttpsFixture>();
    // One port is a number and the other is text, so connecting to both locations covers both
    // forms.
    serve(serverList({{{"id", "de-fra"}, {"socks_port", 1080}}, {{"id", "nl-ams"}, {"socks_port", "1081"}}}));
    json s = test::testDaemonSettings(dir.path());
    s["api"] = https->url();
    s["caFile"] = https->caFile();
    s["obfKey"] = keyHex;
    // Longer than the 2000 ms delays and the 100 ms trickle that tests ask of the server, so a
    // slow list is not taken for an idle one.
    s["fetchIdleMs"] = 5000;
    s["tools"]["ifconfig"] = "/sbin/ifconfig";
    s["tools"]["nft"] = nft;
    s["tools"]["pkill"] = "/usr/bin/pkill";
    s["tools"]["pgrep"] = "/usr/bin/pgrep";
    adjust(s);
    // The test's own view of the daemon's paths, worked out from the same base, so it must follow
    // adjust. Only what derives from the base is reliable here; the other members do not reflect
    // the JSON settings.
    settings = settingsFor(s["base"].get<std::string>());
    test::installStandin(settings);
    daemonSettings = s;
    startDaemon();
  }

  // A new daemon in place of the earlier one, which is killed if it still runs; its standard
  // output and error on `output` when that is given.
  void startDaemon(int output = -1) {
    daemon.reset();
    daemon = std::make_unique<test::DaemonProcess>(dir.path(), daemonSettings, output);
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }

  // Settings of a fixture's own, before the daemon starts.
  virtual void adjust(json&) {}

  void serve(const json& list, std::chrono::milliseconds delay = 0ms,
             std::chrono::milliseconds trickle = 0ms) {
    https->setReply({.status = 200,
                     .body = list.dump(),
                     .headers = {},
                     .delay = delay,
                     .close = false,
                     .trickle = trickle});
  }

  json request(const json& r) {
    const std::string reply = test::exchange(daemon->port(), wireLine(r));
    // With exceptions off, an empty or broken reply gives a discarded value instead of throwing. A
    // test can thus keep polling a daemon that closes the connection unanswered, if it checks
    // is_object() first.
    return json::parse(reply, nullptr, false);
  }
  // The daemon remembers the last good list per installation. Calls that keep the default iid
  // share that memory, and a test that wants none passes another iid.
  json connect(const std::string& loc, const json& opts = json::object(),
               const std::string& iid = "install-1") {
    return request({{"cmd", "connect"}, {"iid", iid}, {"loc", loc}, {"opts", opts}});
  }
  json status() { return request({{"cmd", "status"}}); }

  // Gives 0 as long as the engine has left no record, so waiting for a value other than 0 is
  // waiting for the launch.
  pid_t enginePid() {
    const json record = test::standinRecord(settings);
    return record.is_object() ? record.value("pid", 0) : 0;
  }
  std::string runFile(const char* name) { return test::readFile(settings.run + "/" + name); }
  int mode(const char* name) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits, so the result compares directly
    // with 0600; a missing file gives -1, which no mode equals.
    return ::stat((settings.run + "/" + name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // The daemon's messages from the one that contains `text` on.
  std::vector<std::string> messagesFrom(const std::string& text) {
    // The search stops at the first match, so element 0 is that message and element 1 the one
    // logged right after it. Without a match the result is empty.
    auto all = daemon->messages();
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const auto& m) { return m.find(text) != std::string::npos; });
    return {it, all.end()};
  }

  // Members are destroyed from last to first: the daemon ends while the server and the directory
  // it uses still exist.
  test::TempDir dir;
  std::unique_ptr<test::HttpsFixture> https;
  Settings settings;
  json daemonSettings;
  std::unique_ptr<test::DaemonProcess> daemon;
};

// One server reply that must be refused: body is sent as it stands, loc is the location asked for,
// and error is the exact text the client gets.
struct Refusal {
  const char* name;
  std::string body;
  std::string loc;
  std::string error;
  std::string logged = "";  // the line the refusal logs; empty for none
};

// Each row makes one connect fail and checks both the reply and the lines it added to the log. The
// checks after the loop show that none of the refusals started an engine, loaded a rule or wrote
// the user name to the log.
TEST_F(ConnectFlow, RefusalsComeInTheirOrderAndTouchNothing) {
  const json good = {{"id", "de-fra"}, {"socks_port", 1080}};
  // Takes the list by value, so the caller's stays whole, and removes members from the top level
  // only.
  auto without = [](json list, std::initializer_list<const char*> members) {
    for (const char* m : members) list.erase(m);
    return list;
  };
  // The client gets a short error while the log gets the cause, so rows with the same error can
  // differ in the logged text.
  const std::string noAccess = "no access for this device: ";
  const std::string notAHost =
      "location unavailable: the proxy host is neither an IPv4 address nor a host name";
  // Several rows show a rule by what they leave in place. The entry 5 beside a good record spoils
  // the whole list, so even "de-fra" is unknown. A "dsport" of 0 counts as not given, while 70000
  // is refused although the valid "socks_port" 1080 stands beside it.
  const Refusal cases[] = {
      {"server list is not JSON", "<html>down</html>", "de-fra", "No connection to server list",
       "server list fetch failed (server list is not JSON: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal); no list remembered"},
      {"server list is an array", "[]", "de-fra", "No connection to server list",
       "server list fetch failed (bad server list); no list remembered"},
      {"no such location", serverList({good}).dump(), "xx-nope", "Unknown location"},
      {"ids are case-sensitive", serverList({good}).dump(), "DE-FRA", "Unknown location"},
      {"servers not an array", serverList(good).dump(), "de-fra", "Unknown location"},
      {"one record is not an object", serverList({good, 5}).dump(), "de-fra", "Unknown location"},
      {"numeric id never matches", serverList({{{"id", 7}, {"socks_port", 1080}}}).dump(), "7",
       "Unknown location"},
      {"no px, looked at before host and port",
       without(serverList({{{"id", "de-fra"}}}), {"px", "proxy_host"}).dump(), "de-fra",
       "No access for this device", noAccess + R"(the server list has no "px" text)"},
      {"px not scrambled", serverList({good}, {{"px", "not base64!"}}).dump(), "de-fra",
       "No access for this device", noAccess + R"("px" is not Base64)"},
      {"px of another key", serverList({good}, {{"px", test::scramble("\xff\xfe:x", key)}}).dump(), "de-fra",
       "No access for this device",
       noAccess + R"("px" unscrambles to bytes that are not UTF-8 (is the scrambler key the service's?))"},
      {"px without colon", serverList({good}, {{"px", test::scramble("alice", key)}}).dump(), "de-fra",
       "No access for this device",
       noAccess + R"("px" unscrambles to text without a colon (is the scrambler key the service's?))"},
      {"px not text", serverList({good}, {{"px", 42}}).dump(), "de-fra", "No access for this device",
       noAccess + R"(the server list has no "px" text)"},
      {"no proxy host", without(serverList({good}), {"proxy_host"}).dump(), "de-fra", "Location unavailable"},
      {"proxy host not text", serverList({good}, {{"proxy_host", 1}}).dump(), "de-fra",
       "Location unavailable"},
      {"no port", serverList({{{"id", "de-fra"}}}).dump(), "de-fra", "Location unavailable"},
      {"port 0", serverList({{{"id", "de-fra"}, {"socks_port", 0}}}).dump(), "de-fra",
       "Location unavailable"},
      {"negative port", serverList({{{"id", "de-fra"}, {"socks_port", "-5"}}}).dump(), "de-fra",
       "Location unavailable"},
      {"port beyond 16 bits", serverList({{{"id", "de-fra"}, {"socks_port", 65536}}}).dump(), "de-fra",
       "Location unavailable"},
      {"empty dhost is ignored",
       without(serverList({{{"id", "de-fra"}, {"dhost", ""}, {"dsport", 2080}}}), {"proxy_host"}).dump(),
       "de-fra", "Location unavailable"},
      {"dhost without dsport is ignored",
       without(serverList({{{"id", "de-fra"}, {"dhost", "127.0.0.2"}, {"dsport", 0}}}), {"proxy_host"})
           .dump(),
       "de-fra", "Location unavailable"},
      {"dsport beyond 16 bits",
       serverList({{{"id", "de-fra"}, {"socks_port", 1080}, {"dhost", "127.0.0.2"}, {"dsport", 70000}}})
           .dump(),
       "de-fra", "Location unavailable"},
      {"host name that does not resolve", serverList({good}, {{"proxy_host", "no-such-host.invalid"}}).dump(),
       "de-fra", "Location unavailable", "location unavailable: no-such-host.invalid has no IPv4 address"},
      // A lenient reader takes the next four for 1.2.0.3, 127.0.0.1, 127.0.0.1 and 127.0.0.1.
      {"address of three numbers", serverList({good}, {{"proxy_host", "1.2.3"}}).dump(), "de-fra",
       "Location unavailable", notAHost},
      {"address in hexadecimal", serverList({good}, {{"proxy_host", "0x7f000001"}}).dump(), "de-fra",
       "Location unavailable", notAHost},
      {"address with a NUL byte",
       serverList({good}, {{"proxy_host", std::string("127.0.0.1\0 any", 15)}}).dump(), "de-fra",
       "Location unavailable", notAHost},
      {"address with leading zeros", serverList({good}, {{"proxy_host", "127.0.0.01"}}).dump(), "de-fra",
       "Location unavailable", notAHost},
      {"name with a blank", serverList({good}, {{"proxy_host", "local host"}}).dump(), "de-fra",
       "Location unavailable", notAHost},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Set directly rather than through serve, because some bodies are not JSON and must go out
    // unchanged.
    https->setReply({.status = 200, .body = c.body, .headers = {}, .delay = 0ms, .close = false});
    // A fresh installation each time, so that no remembered list stands in for a bad one.
    const std::size_t before = daemon->messages().size();
    const json reply = connect(c.loc, json::object(), "install-" + std::to_string(++n));
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.name;
    const auto messages = daemon->messages();
    // Only what this connect logged: the messages past the count taken before it. The comparison
    // is exact, so an extra line fails the row just as a missing one does.
    const auto added =
        std::vector<std::string>(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
    EXPECT_EQ(added, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
        << c.name;
  }
  EXPECT_EQ(daemon->log().find("alice"), std::string::npos) << "no credential in the log";
  EXPECT_EQ(status()["connected"], false);
  // A discarded value means there is no readable record, which the engine would have left at its
  // start.
  EXPECT_TRUE(test::standinRecord(settings).is_discarded()) << "no engine was started";
  EXPECT_EQ(table(), "");
}

// Follows one connect through everything it leaves behind: the status, the log, the engine's
// configuration and launch, and the loaded rules.
TEST_F(ConnectFlow, SuccessRecordsTheConnectionStartsTheEngineAndLoadsTheFirewall) {
  const json opts = {
      {"killswitch", true}, {"discover_lan", 1}, {"small_packets", true}, {"bypass_apps", {"Safari"}}};
  // "since" is in whole seconds, so both clock readings are cut to seconds before they are
  // compared. A connect at 100.9 reports 100, and an uncut lower bound of 100.9 would wrongly
  // refuse it.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(connect("nl-ams", opts), (json{{"ok", true}}));
  const auto after = std::chrono::system_clock::now();

  const json st = status();
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["loc"], "nl-ams");
  EXPECT_EQ(st["blocked"], false);
  EXPECT_EQ(st["killswitch"], true);
  EXPECT_GE(st["since"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_LE(st["since"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());

  const auto tail = messagesFrom("pf: ");
  // Guards the two subscripts below. Their order matters as well: the rules are reported before
  // the connection is.
  ASSERT_GE(tail.size(), 2u) << daemon->log();
  EXPECT_EQ(tail[0], "pf: ipv6 refused + kill switch on");
  EXPECT_EQ(tail[1], "connected nl-ams via 127.0.0.1:1081");

  // "socks_port" came as text; the document is the builder's, pretty-printed.
  const Opts o = Opts::from(&opts);
  EXPECT_EQ(runFile("cfg.json"), engineConfig("127.0.0.1", 1081, "alice", "s3cr:et", o).dump(2));
  // The configuration holds the proxy's user name and password, so only its owner may read it; the
  // engine's log is open to readers.
  EXPECT_EQ(mode("cfg.json"), 0600);
  EXPECT_EQ(mode("sb.log"), 0644);

  const json record = test::standinRecord(settings);
  EXPECT_EQ(record["args"], (json{"run", "-c", settings.run + "/cfg.json"}));
  EXPECT_EQ(record["env"], json(test::ENGINE_ENV));
  EXPECT_EQ(record["cwd"], settings.run);

  const json logs = request({{"cmd", "logs"}});
  const std::string tun = logs["tun"];
  // An empty name would turn the search below into one for a rule with no interface, so the test
  // stops here and shows the reply.
  ASSERT_FALSE(tun.empty()) << logs.dump();
  const std::string rules = table();
  // These four searches cover what the kill switch lets through and what it ends with: traffic in
  // the tunnel, the proxy's own address that carries the tunnel, a local range because
  // discover_lan is set, and the drop of the rest.
  EXPECT_NE(rules.find("oifname \"" + tun + "\" accept"), std::string::npos) << rules;
  EXPECT_NE(rules.find("ip daddr 127.0.0.1 accept"), std::string::npos) << rules;
  EXPECT_NE(rules.find("192.168.0.0/16"), std::string::npos) << rules;
  EXPECT_NE(rules.find("drop"), std::string::npos) << rules;
}

// One server list and the endpoint it must lead to. server and logged are separate because a host
// name is resolved for the engine and the firewall, while the log line keeps the name.
struct Choice {
  const char* name;
  json list;
  std::string loc;
  std::string server;  // in the engine's configuration and the firewall
  std::int64_t port;
  std::string logged;  // host:port of the log line
};

// Runs all choices on one daemon without a disconnect in between, so each connect after the first
// must also end the engine of the one before.
TEST_F(ConnectFlow, HostAndPortChoiceAndEachConnectReplacesTheLast) {
  // The second row empties "proxy_host" to show that a location with its own host and port needs
  // nothing else. The third gives the port as 1.08e3, a floating-point number, which must be read
  // as 1080.
  const Choice choices[] = {
      {"proxy host with the location's port", serverList({{{"id", "de-fra"}, {"socks_port", 1080}}}),
       "de-fra", "127.0.0.1", 1080, "127.0.0.1:1080"},
      {"the location's own host and port win",
       serverList({{{"id", "de-fra"}, {"socks_port", 1080}, {"dhost", "127.0.0.2"}, {"dsport", "2080"}}},
                  {{"proxy_host", ""}}),
       "de-fra", "127.0.0.2", 2080, "127.0.0.2:2080"},
      {"a host name is resolved; the log names it",
       serverList({{{"id", "de-fra"}, {"socks_port", 1080}, {"dhost", "localhost"}, {"dsport", 1.08e3}}}),
       "de-fra", "127.0.0.1", 1080, "localhost:1080"},
      {"the first of two records with the same id",
       serverList({{{"id", "de-fra"}, {"socks_port", 1085}}, {{"id", "de-fra"}, {"socks_port", 1086}}}),
       "de-fra", "127.0.0.1", 1085, "127.0.0.1:1085"},
  };
  pid_t previous = 0;
  for (const auto& c : choices) {
    serve(c.list);
    ASSERT_EQ(connect(c.loc, {{"killswitch", true}}), (json{{"ok", true}})) << c.name << "\n"
                                                                            << daemon->log();
    const json outbound = json::parse(runFile("cfg.json"))["outbounds"][0];
    EXPECT_EQ(outbound["server"], c.server) << c.name;
    EXPECT_EQ(outbound["server_port"], c.port) << c.name;
    EXPECT_EQ(daemon->messages().back(), "connected " + c.loc + " via " + c.logged) << c.name;
    EXPECT_NE(table().find("ip daddr " + c.server + " accept"), std::string::npos) << c.name;
    const pid_t pid = enginePid();
    EXPECT_NE(pid, previous) << c.name;
    // There is no earlier engine in the first round, and processAlive(0) would be true.
    if (previous) {
      EXPECT_FALSE(processAlive(previous)) << c.name << ": the replaced engine still runs";
    }
    previous = pid;
  }
}

// Compares the whole status, "since" included, so a quiet reconnect to the same location would
// show up as well as a dropped connection.
TEST_F(ConnectFlow, RefusedConnectLeavesTheRunningConnectionAlone) {
  ASSERT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  const json before = status();
  const pid_t pid = enginePid();
  EXPECT_EQ(connect("xx-nope"), (json{{"ok", false}, {"error", "Unknown location"}}));
  EXPECT_EQ(status(), before);
  EXPECT_EQ(enginePid(), pid);
  EXPECT_TRUE(processAlive(pid));
  EXPECT_NE(table(), "");
}

// Points this process's resolver at a name server on 127.0.0.1 that it would wait 30 s for: its
// own copy of the resolver configuration, in a mount namespace of its own. Once per process, as
// the copy stays in place; an error's text, empty when done.
std::string askSilentNameServer() {
  static const test::TempDir dir;  // outlives every test of the process
  const std::string conf = dir.str() + "/resolv.conf";
  test::writeFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  // The order matters. The process first leaves the shared mount namespace, then makes every mount
  // private so that nothing spreads back, and only then binds its own file over the resolver
  // configuration. A daemon started afterwards inherits this view.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::strerror(errno);
  return "";
}

// The daemon's resolver asks a name server on 127.0.0.1 that never answers.
class SilentNameServer : public ConnectFlow {
 protected:
  void SetUp() override {
    // Repeated from ConnectFlow because the steps below come before the base SetUp: port 53 and
    // the mounts need root and the test's own network.
    QUILLMAR_REQUIRE_PRIVATE_NETWORK();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never read. Without it the kernel would answer each query with "port
    // unreachable" and the lookup could fail at once; with it the queries just go unanswered.
    silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Static, so the mounts are made for the first test of the process and later tests see the
    // same result.
    static const std::string error = askSilentNameServer();
    ASSERT_EQ(error, "");
    // Last, so that the daemon it starts already has the changed resolver configuration.
    ConnectFlow::SetUp();
  }
  void TearDown() override {
    // The daemon ends before the socket closes, so port 53 stays silent as long as a lookup may
    // still run. TearDown also runs after a skipped SetUp, when silent is still -1.
    daemon.reset();
    if (silent >= 0) ::close(silent);
  }

  int silent = -1;
};

// The resolver would wait 30 s for its name server, so the refusal after 5 s comes from the
// daemon's own limit.
TEST_F(SilentNameServer, NameThatIsNotResolvedInTimeIsUnavailable) {
  serve(serverList({{{"id", "de-fra"}, {"socks_port", 1080}}}, {{"proxy_host", "proxy.example"}}));
  EXPECT_EQ(connect("de-fra"), (json{{"ok", false}, {"error", "Location unavailable"}}));
  EXPECT_EQ(daemon->messages().back(), "location unavailable: proxy.example was not resolved within 5 s");
  EXPECT_EQ(status()["connected"], false);
  EXPECT_TRUE(test::standinRecord(settings).is_discarded()) << "no engine was started";
}

TEST_F(SilentNameServer, SigtermEndsTheWaitForTheName) {
  serve(serverList({{{"id", "de-fra"}, {"socks_port", 1080}}}, {{"proxy_host", "proxy.example"}}));
  auto reply = std::async(std::launch::async, [&] { return connect("de-fra"); });
  // The request shows that the connect is under way, so the signal cannot come before it.
  ASSERT_TRUE(test::eventually([&] { return !https->requests().empty(); }));
  std::this_thread::sleep_for(500ms);  // the list has arrived; the name is being asked for
  daemon->signal(SIGTERM);

  // The client hears that the daemon is stopping, not that the location is unavailable, and the
  // log must not blame the name either.
  EXPECT_EQ(reply.get(), (json{{"ok", false}, {"error", "Helper stopping"}}));
  EXPECT_EQ(daemon->exitStatus(), 0);
  EXPECT_EQ(messagesFrom("location unavailable"), std::vector<std::string>{}) << daemon->log();
}

TEST_F(ConnectFlow, FailingFetchFallsBackToTheRememberedList) {
  ASSERT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  https->setReply(
      {.status = 502, .body = "<html>bad gateway</html>", .headers = {}, .delay = 0ms, .close = false});
  // "nl-ams" was not connected to before, which shows that the daemon remembers the whole list and
  // not just the chosen location.
  EXPECT_EQ(connect("nl-ams"), (json{{"ok", true}}));
  const auto tail = messagesFrom("server list fetch failed (");
  ASSERT_FALSE(tail.empty()) << daemon->log();
  EXPECT_TRUE(tail[0].ends_with("); using cache")) << tail[0];
  EXPECT_EQ(tail.back(), "connected nl-ams via 127.0.0.1:1081");
  // Another installation has nothing remembered.
  EXPECT_EQ(connect("de-fra", json::object(), "install-2"),
            (json{{"ok", false}, {"error", "No connection to server list"}}));
}

TEST_F(ConnectFlow, LocationsAreTheListsIdsInOrderFetchedOrRememberedAndTouchNothing) {
  const json records = json::array({
      {{"id", "de-fra"}, {"socks_port", 1080}},
      {{"id", "nl-ams"}, {"socks_port", 0}},  // no port
      {{"id", "de-fra"}, {"socks_port", 0}},  // a connect takes the first
      {{"id", 7}, {"socks_port", 1080}},      // never matches
      {{"socks_port", 1080}},                 // no id
      {{"id", "us-nyc"}, {"socks_port", 0}, {"dhost", "203.0.113.9"}, {"dsport", "1082"}},  // its own host
      {{"id", "fr-par"}, {"socks_port", 70000}},                                            // beyond 16 bits
      {{"id", "it-mil"}, {"socks_port", 1080}, {"dhost", "010.0.0.1"}, {"dsport", 1}},  // not a host it takes
  });
  serve(serverList(records));
  const json expected = {{"ok", true},
                         {"locations",
                          {{{"id", "de-fra"}, {"usable", true}},
                           {{"id", "nl-ams"}, {"usable", false}},
                           {{"id", "us-nyc"}, {"usable", true}},
                           {{"id", "fr-par"}, {"usable", false}},
                           {{"id", "it-mil"}, {"usable", false}}}}};
  const json locations = {{"cmd", "locations"}, {"iid", "install-1"}};
  EXPECT_EQ(request(locations), expected) << daemon->log();
  EXPECT_EQ(https->requests(), std::vector<std::string>{"/api/servers?iid=install-1&src=exe&ft=1"});

  // Without a proxy host only the location with a host of its own is usable.
  serve(serverList(records, {{"proxy_host", ""}}));
  json withoutHost = expected;
  for (json& l : withoutHost["locations"]) l["usable"] = l["id"] == "us-nyc";
  EXPECT_EQ(request(locations), withoutHost);

  https->setReply(
      {.status = 502, .body = "<html>bad gateway</html>", .headers = {}, .delay = 0ms, .close = false});
  EXPECT_EQ(request(locations), withoutHost);
  EXPECT_TRUE(daemon->messages().back().ends_with("); using cache")) << daemon->log();
  EXPECT_EQ(request({{"cmd", "locations"}, {"iid", "install-2"}}),
            (json{{"ok", false}, {"error", "No connection to server list"}}));

  EXPECT_EQ(status()["connected"], false);
  EXPECT_TRUE(test::standinRecord(settings).is_discarded()) << "no engine was started";
  EXPECT_EQ(table(), "") << "no rules were loaded";
}

constexpr char kFailingEngine[] = "fail\nFATAL[0000] start service: open tun: operation not permitted\n";
const json kFailedStart = {
    {"ok", false},
    {"error", "Connect failed (FATAL[0000] start service: open tun: operation not permitted)"}};

// Without the kill switch in force or asked for, a failed connect leaves nothing loaded.
TEST_F(ConnectFlow, EngineThatFailsToStartWithoutTheKillSwitchLeavesTheDaemonDisconnected) {
  ASSERT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  const json before = status();
  test::standinMode(settings, kFailingEngine);
  EXPECT_EQ(connect("nl-ams"), kFailedStart);
  const json after = status();
  EXPECT_EQ(after["connected"], false);
  EXPECT_EQ(after["blocked"], false);
  // A failed connect keeps the location and start time of the last connection, unlike a
  // disconnect, which clears them to "" and 0.
  EXPECT_EQ(after["loc"], before["loc"]);
  EXPECT_EQ(after["since"], before["since"]);
  EXPECT_EQ(after["killswitch"], false);
  EXPECT_EQ(table(), "");
}

// A switch of location under the kill switch whose engine fails stopped the working one: traffic
// stays blocked, with nothing let out but loopback and DHCP, until the user lifts it.
TEST_F(ConnectFlow, FailedSwitchUnderTheKillSwitchBlocksUntilLifted) {
  // Each row is one way into the block and one way out. The first two have the kill switch on
  // before the failing connect; in the third only the failing connect asks for it. lan must show
  // in the blocking rules exactly when it is 1.
  const struct {
    const char* name;
    json killswitchBefore, lan;
    json lift;
    json lifted;
  } cases[] = {
      {"kill switch off", true, 0, {{"cmd", "killswitch"}, {"on", false}}, {{"ok", true}, {"on", false}}},
      {"disconnect, LAN allowed", true, 1, {{"cmd", "disconnect"}}, {{"ok", true}}},
      {"asked for by the failed connect", false, 0, {{"cmd", "disconnect"}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left the engine set to fail, and this connect has to succeed.
    test::standinMode(settings, "normal");
    ASSERT_EQ(connect("de-fra", {{"killswitch", c.killswitchBefore}, {"discover_lan", c.lan}}),
              (json{{"ok", true}}))
        << daemon->log();
    const json before = status();
    const pid_t working = enginePid();
    test::standinMode(settings, kFailingEngine);
    EXPECT_EQ(connect("nl-ams", {{"killswitch", true}, {"discover_lan", c.lan}}), kFailedStart);
    EXPECT_FALSE(processAlive(working));
    // Compares the complete reply. "since" and "loc" still belong to the connection that worked,
    // although "connected" is false and the failed connect was for "nl-ams".
    EXPECT_EQ(status(), (json{{"ok", true},
                              {"connected", false},
                              {"since", before["since"]},
                              {"loc", "de-fra"},
                              {"blocked", true},
                              {"killswitch", true},
                              {"version", VERSION}}));
    const std::string blocking = table();
    // The rules are told apart by their comments. With the connection gone there must be no
    // opening for the proxy or the tunnel, because nothing would use it.
    EXPECT_NE(blocking.find("drop comment"), std::string::npos) << blocking;
    EXPECT_EQ(blocking.find("the proxy server"), std::string::npos) << blocking;
    EXPECT_EQ(blocking.find("the tunnel\""), std::string::npos) << blocking;
    EXPECT_EQ(blocking.find("local networks") != std::string::npos, c.lan == 1) << blocking;
    EXPECT_EQ(daemon->messages().back(),
              "kill switch: traffic blocked after the failed connect; connect, turn the kill switch off or "
              "disconnect to lift it");

    EXPECT_EQ(request(c.lift), c.lifted);
    EXPECT_EQ(table(), "");
    EXPECT_EQ(status()["blocked"], false);
  }
}

TEST_F(ConnectFlow, ASuccessfulConnectLiftsTheBlock) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  test::standinMode(settings, kFailingEngine);
  // This connect does not ask for the kill switch. The one in force from the connection to
  // "de-fra" is what counts when it fails.
  ASSERT_EQ(connect("nl-ams"), kFailedStart);
  test::standinMode(settings, "normal");
  ASSERT_EQ(connect("nl-ams"), (json{{"ok", true}})) << daemon->log();
  const json st = status();
  EXPECT_EQ(st["blocked"], false);
  // The new connect did not ask for the kill switch either, so its success turns the setting off
  // together with the block.
  EXPECT_EQ(st["killswitch"], false);
  EXPECT_EQ(table().find("drop"), std::string::npos) << "the new connection's rules, without the kill switch";
}

// While another netlink socket owns a table of the daemon's name, nftables refuses the daemon
// every change of it, as the kernel refuses any rules it cannot take.
class TableOwnedElsewhere {
 public:
  TableOwnedElsewhere() : owner(nft_ctx_new(NFT_CTX_DEFAULT)) {
    nft_ctx_buffer_error(owner);
    made = nft_run_cmd_from_buffer(owner, "add table inet quillmar { flags owner; }") == 0;
  }
  ~TableOwnedElsewhere() { nft_ctx_free(owner); }  // the table goes with its owner's socket
  TableOwnedElsewhere(const TableOwnedElsewhere&) = delete;
  TableOwnedElsewhere& operator=(const TableOwnedElsewhere&) = delete;

  bool made = false;

 private:
  nft_ctx* owner;
};

constexpr char kNotLoaded[] =
    "firewall rules not loaded, those of before stay: nft failed with status -1: Error: Could not process "
    "rule: Operation not permitted";

// Rules that do not load are never reported as in force: with the kill switch asked for, there is
// no connection; without it, the connection goes ahead and the log says what is missing.
TEST_F(ConnectFlow, RulesThatDoNotLoadAreNeverClaimed) {
  const TableOwnedElsewhere refusing;
  ASSERT_TRUE(refusing.made);

  EXPECT_EQ(connect("de-fra", {{"killswitch", true}}),
            (json{{"ok", false}, {"error", "Kill switch could not be set"}}));
  EXPECT_FALSE(processAlive(test::standinRecord(settings).value("pid", 0))) << "the engine is stopped";
  EXPECT_EQ(status()["connected"], false);
  EXPECT_EQ(status()["loc"], "");
  EXPECT_EQ(table().find("chain"), std::string::npos) << "no rules of the daemon's";
  EXPECT_EQ(messagesFrom("firewall rules not loaded").front(), kNotLoaded);

  EXPECT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  EXPECT_EQ(status()["connected"], true);
  EXPECT_EQ(request({{"cmd", "killswitch"}, {"on", true}}),
            (json{{"ok", false}, {"error", "Kill switch could not be set"}}));
  EXPECT_EQ(status()["killswitch"], false);
  const auto messages = daemon->messages();
  for (const std::string& line : messages) EXPECT_EQ(line.rfind("pf:", 0), std::string::npos) << line;
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kNotLoaded), 3) << daemon->log();
}

// A run directory that cannot be written (a full disk, or something planted in it) must not cost
// the connection in force: the rules go to nftables from memory, and a configuration that cannot
// be written is found out before the working engine is stopped.
TEST_F(ConnectFlow, ARunDirectoryThatCannotBeWrittenLeavesTheWorkingConnectionAsItWas) {
  std::filesystem::create_directories(settings.run + "/nft.rules/in-the-way");
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const json before = status();
  const std::string rules = table();
  EXPECT_NE(rules.find("drop comment"), std::string::npos) << rules;
  const pid_t working = enginePid();

  std::filesystem::remove(settings.run + "/cfg.json");
  std::filesystem::create_directories(settings.run + "/cfg.json/in-the-way");
  EXPECT_EQ(connect("nl-ams", {{"killswitch", true}}),
            (json{{"ok", false}, {"error", "VPN engine failed to start"}}));
  EXPECT_TRUE(processAlive(working)) << "the working engine runs on";
  EXPECT_EQ(status(), before);
  EXPECT_EQ(table(), rules);
  EXPECT_EQ(request({{"cmd", "killswitch"}, {"on", true}}), (json{{"ok", true}, {"on", true}}));
  EXPECT_EQ(table(), rules) << "the kill switch stays in force";
}

TEST_F(ConnectFlow, WatchdogRestartsADeadEngineWithTheSameConfiguration) {
  test::standinMode(settings, "dieafter 4 once");  // well after the start-up wait, even on a busy machine
  // The kill switch is on so that the rules after the restart can be checked for their drop.
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t first = enginePid();
  const std::string config = runFile("cfg.json");

  // The two waits must come in this order: "blocked" is also false before the engine dies, so
  // waiting for false alone would succeed at once. In between, "connected" stays true, because the
  // connection is being restored rather than given up.
  ASSERT_TRUE(test::eventually([&] { return status()["blocked"] == true; })) << daemon->log();
  EXPECT_EQ(status()["connected"], true);
  ASSERT_TRUE(test::eventually([&] { return status()["blocked"] == false; })) << daemon->log();

  // A different pid with an unchanged configuration file shows a real restart that did not go
  // through a new connect.
  EXPECT_NE(enginePid(), first);
  EXPECT_TRUE(processAlive(enginePid()));
  EXPECT_EQ(runFile("cfg.json"), config);
  // The rules are loaded again before the status says that the restart has ended.
  ASSERT_TRUE(test::eventually([&] { return messagesFrom("engine died — restarting").size() == 2; }))
      << daemon->log();
  EXPECT_EQ(messagesFrom("engine died — restarting")[1], "pf: ipv6 refused + kill switch on");
  EXPECT_NE(table().find("drop"), std::string::npos);
}

// A daemon that may open only 128 descriptors, whose idle connections last long.
class FewDescriptors : public ConnectFlow {
  void adjust(json& s) override {
    // Soft and hard limit are equal, so the daemon cannot raise its own. The 60 s request deadline
    // keeps the idle connections open past the engine's death, which the mode sets at 4 s.
    s["openFiles"] = {128, 128};
    s["requestDeadlineMs"] = 60'000;
  }
};

// However many connections a local user opens, the descriptors that restarting the engine needs
// (its configuration, its log, the tools) stay free.
TEST_F(FewDescriptors, IdleConnectionsLeaveTheEngineRestartable) {
  test::standinMode(settings, "dieafter 4 once");
  ASSERT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  const pid_t first = enginePid();
  // A list never moves its elements, so each client stays where it was built.
  std::list<test::Client> idle;
  // 200 connections are more than the 128 descriptors allowed. Each sends the start of a request
  // without its end, so the daemon goes on waiting for the rest.
  for (int i = 0; i < 200; ++i) idle.emplace_back(daemon->port()).send("{\"cmd\":");

  ASSERT_TRUE(test::eventually([&] { return messagesFrom("engine died — restarting").size() >= 2; }, 20s))
      << daemon->log();
  // The line after the restart reports loaded rules, so the firewall tool could be run as well as
  // the engine.
  EXPECT_EQ(messagesFrom("engine died — restarting")[1].rfind("pf:", 0), 0u) << daemon->log();
  EXPECT_NE(enginePid(), first);
  EXPECT_TRUE(processAlive(enginePid()));
  // Frees the connections so that the status requests below can get through. The first of them may
  // still go unanswered, which is why the reply is checked for being an object.
  idle.clear();
  EXPECT_TRUE(test::eventually([&] {
    const json st = status();
    return st.is_object() && st["blocked"] == false;
  })) << daemon->log();
}

TEST_F(ConnectFlow, DisconnectStopsTheEngineAndRemovesTheRules) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t pid = enginePid();
  EXPECT_EQ(request({{"cmd", "disconnect"}}), (json{{"ok", true}}));
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(table(), "");
  const json st = status();
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["loc"], "");
  EXPECT_EQ(st["since"], 0);
  // The kill switch is a setting that survives the disconnect; only its rules are gone.
  EXPECT_EQ(st["killswitch"], true);
  EXPECT_EQ(daemon->messages().back(), "disconnected");
  EXPECT_EQ(request({{"cmd", "logs"}})["tun"], "");
}

TEST_F(ConnectFlow, KillSwitchWhileIdleAndWhileConnected) {
  // Takes JSON rather than bool, so the test can send the number 1 as well as true and see that
  // the reply gives a boolean for both.
  auto killswitch = [&](json on) { return request({{"cmd", "killswitch"}, {"on", on}}); };
  EXPECT_EQ(killswitch(true), (json{{"ok", true}, {"on", true}}));
  EXPECT_EQ(status()["killswitch"], true);
  EXPECT_EQ(table(), "") << "idle: nothing is loaded";

  // The connect's own option replaces the earlier setting.
  ASSERT_EQ(connect("de-fra"), (json{{"ok", true}})) << daemon->log();
  EXPECT_EQ(status()["killswitch"], false);
  EXPECT_EQ(table().find("drop"), std::string::npos);
  EXPECT_NE(table().find("reject"), std::string::npos) << "IPv6 is refused";

  // From here on the connection stays up while the rules change under it: drop appears and goes
  // again, and "connected" is still true at the end.
  EXPECT_EQ(killswitch(1), (json{{"ok", true}, {"on", true}}));
  EXPECT_NE(table().find("drop"), std::string::npos);
  EXPECT_EQ(daemon->messages().back(), "pf: ipv6 refused + kill switch on");

  EXPECT_EQ(killswitch(false), (json{{"ok", true}, {"on", false}}));
  EXPECT_EQ(table().find("drop"), std::string::npos);
  EXPECT_EQ(daemon->messages().back(), "pf: ipv6 refused");
  EXPECT_EQ(status()["connected"], true);
}

// The order of the last two messages shows that the tunnel is taken down before the daemon stops,
// so no engine or rules outlive it.
TEST_F(ConnectFlow, SigtermWhileConnectedDisconnectsThenStops) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t pid = enginePid();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->exitStatus(), 0);
  const auto m = daemon->messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "disconnected");
  EXPECT_EQ(m.back(), "helper stopping");
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(table(), "");
}

// What a stop leaves: the daemon ended with status 0 after its last two lines, no engine and no
// firewall table.
void expectStoppedCleanly(test::DaemonProcess& daemon, pid_t engine) {
  EXPECT_EQ(daemon.exitStatus(), 0);
  const auto m = daemon.messages();
  ASSERT_GE(m.size(), 2u);
  // Compares exactly the last two messages, so any line logged between or after them fails the
  // check.
  EXPECT_EQ(std::vector(m.end() - 2, m.end()), (std::vector<std::string>{"disconnected", "helper stopping"}))
      << daemon.log();
  EXPECT_FALSE(processAlive(engine));
  EXPECT_EQ(table(), "");
}

// The list arrives at 10 bytes a second: never idle, and done only long after the stop's time.
TEST_F(ConnectFlow, SigtermEndsAConnectWhoseServerListTrickles) {
  // Besides the running engine, this leaves a remembered list that holds "nl-ams", which the
  // interrupted connect could have used.
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t engine = enginePid();
  // The list is about 100 bytes long, so at one byte per 100 ms it takes about 10 s.
  serve(serverList({{{"id", "nl-ams"}, {"socks_port", 1081}}}), 0ms, 100ms);
  auto reply = std::async(std::launch::async, [&] { return connect("nl-ams"); });
  // The first connect made one request, so the second one means that the trickling transfer has
  // begun.
  ASSERT_TRUE(test::eventually([&] { return https->requests().size() == 2; }));
  daemon->signal(SIGTERM);

  EXPECT_EQ(reply.get(), (json{{"ok", false}, {"error", "Helper stopping"}}));
  expectStoppedCleanly(*daemon, engine);
  EXPECT_EQ(messagesFrom("server list fetch failed"), std::vector<std::string>{})
      << "the remembered list must not carry the connect on";
}

// A second helper started by mistake beside a running one ends at the port it cannot claim,
// before it has ended the running one's engine or removed its rules.
TEST_F(ConnectFlow, SecondInstanceEndsWithoutTouchingTheRunningOne) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t engine = enginePid();
  const std::string rules = table();
  const std::string tun = request({{"cmd", "logs"}})["tun"];
  ASSERT_NE(rules.find("drop"), std::string::npos) << rules;
  ASSERT_FALSE(tun.empty());
  const json before = status();

  const test::TempDir elsewhere;  // its own settings file and log, the same settings
  test::DaemonProcess second(elsewhere.path(), daemonSettings);
  EXPECT_EQ(second.exitStatus(), 1);
  EXPECT_EQ(second.messages(),
            (std::vector<std::string>{"helper 1.0.3 starting", "listen failed: Address already in use"}));
  const std::string helperLog = test::readFile(settings.run + "/helper.log");
  EXPECT_EQ(helperLog.find("listen failed"), std::string::npos) << "the second one wrote nothing in RUN";

  EXPECT_TRUE(processAlive(engine));
  EXPECT_EQ(enginePid(), engine) << "no engine was started either";
  EXPECT_EQ(table(), rules);
  EXPECT_EQ(request({{"cmd", "logs"}})["tun"], tun);
  EXPECT_EQ(status(), before);
}

// The lines of `log` without their time stamps (a line without one fails the test), the cause of
// a failed fetch left out.
std::vector<std::string> stampedMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"))) << line;
    std::string message = line.substr(std::min<std::size_t>(21, line.size()));
    if (message.starts_with("server list fetch failed (") && message.ends_with("); using cache"))
      message = "server list fetch failed (…); using cache";
    out.push_back(message);
  }
  return out;
}

// The service definition may append the daemon's standard error to helper.log, the file the
// daemon keeps itself: each line is in it once all the same, in order, across a rotation, as it
// is when standard error goes elsewhere.
TEST_F(ConnectFlow, EachLineIsInHelperLogOnceWhereverStandardErrorGoes) {
  const std::string helperLog = settings.run + "/helper.log";
  const std::vector<std::string> expected = {"helper 1.0.3 starting",
                                             "pf: ipv6 refused + kill switch on",
                                             "connected de-fra via 127.0.0.1:1080",
                                             "server list fetch failed (…); using cache",
                                             "pf: ipv6 refused",
                                             "connected nl-ams via 127.0.0.1:1081",
                                             "disconnected",
                                             "helper stopping"};
  const json list =
      serverList({{{"id", "de-fra"}, {"socks_port", 1080}}, {{"id", "nl-ams"}, {"socks_port", 1081}}});
  for (const bool appendedToHelperLog : {true, false}) {
    SCOPED_TRACE(appendedToHelperLog ? "standard error appended to helper.log" : "standard error elsewhere");
    daemon.reset();
    std::filesystem::remove(helperLog);
    std::filesystem::remove(helperLog + ".1");
    serve(list);
    daemonSettings["logLimit"] = 250;  // rotated once, after the failed fetch or the line after it
    const Fd appended(appendedToHelperLog
                          ? ::open(helperLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
                          : -1);
    ASSERT_NO_FATAL_FAILURE(startDaemon(appended.get()));
    ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << runFile("helper.log");
    https->setReply({.status = 503, .body = "", .headers = {}, .delay = 0ms, .close = false});
    ASSERT_EQ(connect("nl-ams"), (json{{"ok", true}})) << runFile("helper.log");
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->exitStatus(), 0);

    ASSERT_TRUE(std::filesystem::exists(helperLog + ".1"));
    EXPECT_EQ(stampedMessages(runFile("helper.log.1")).front(), expected.front()) << "rotated only once";
    EXPECT_EQ(stampedMessages(runFile("helper.log.1") + runFile("helper.log")), expected);
    if (!appendedToHelperLog) {
      EXPECT_EQ(stampedMessages(daemon->log()), expected) << "standard error has each line once too";
    }
  }
}

// A SIGTERM while the start-up still ends what an earlier run left behind (its pkill hangs) is
// not the end by the default action: the clean-up is cut short, and the daemon stops as after
// any SIGTERM, the rules of before removed, within the time a service manager gives.
TEST_F(ConnectFlow, SigtermDuringTheStartUpsCleanUpStopsInOrder) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t engine = enginePid();
  daemon->signal(SIGKILL);  // the engine and the rules are left behind
  ASSERT_TRUE(daemon->exitStatus().has_value());
  ASSERT_NE(table(), "");
  const auto hang = dir.path() / "hang", hanging = dir.path() / "hanging";
  test::writeScript(dir.path() / "pkill", "if [ -e '" + hang.string() + "' ]; then rm '" + hang.string() +
                                              "'; touch '" + hanging.string() +
                                              "'; sleep 60; fi; exec /usr/bin/pkill \"$@\"");
  test::writeFile(hang, "");
  daemonSettings["tools"]["pkill"] = (dir.path() / "pkill").string();
  daemon = std::make_unique<test::DaemonProcess>(dir.path(), daemonSettings);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(hanging); })) << daemon->log();

  const auto stop = std::chrono::steady_clock::now();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->exitStatus(10s), 0) << daemon->log();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  const auto m = daemon->messages();
  ASSERT_GE(m.size(), 3u) << daemon->log();
  EXPECT_EQ(m.front(), "helper 1.0.3 starting");
  EXPECT_EQ(std::vector(m.end() - 2, m.end()), (std::vector<std::string>{"disconnected", "helper stopping"}));
  EXPECT_EQ(table(), "");
  EXPECT_TRUE(test::eventually([&] { return !processAlive(engine); })) << "the engine of before is killed";
}

// The pf backend with a stand-in pfctl, and ifconfig through a stand-in in front of the real one.
// While the file "hang" exists both hang, a child of theirs holding their output open.
class HangingTools : public ConnectFlow {
 protected:
  void adjust(json& s) override {
    const std::string stall = "if [ -e '" + (dir.path() / "hang").string() + "' ]; then touch '" +
                              hangingFile().string() + "'; sleep 60; fi\n";
    test::writeScript(dir.path() / "pfctl",
                      stall + "case \"$1\" in -E) echo 'Token : 7' ;; -s) echo 'Status: Disabled' ;; esac");
    test::writeScript(dir.path() / "ifconfig", stall + "exec /sbin/ifconfig \"$@\"");
    s["firewall"] = "pf";
    s["tools"]["pfctl"] = (dir.path() / "pfctl").string();
    s["tools"]["ifconfig"] = (dir.path() / "ifconfig").string();
  }
  std::filesystem::path hangingFile() const { return dir.path() / "hanging"; }
  void tools(bool hang) {
    std::filesystem::remove(hangingFile());
    if (hang)
      test::writeFile(dir.path() / "hang", "");
    else
      std::filesystem::remove(dir.path() / "hang");
  }
};

// SIGTERM while an engine operation waits for a tool that hangs: that run is cut short, every
// later one gets little time, and the daemon ends well within the 10 s a service manager gives.
TEST_F(HangingTools, SigtermEndsTheDaemonInTimeWhateverTheToolsDo) {
  const struct {
    const char* name;
    json request;  // waits for a hung tool when the stop comes
  } cases[] = {
      {"a kill-switch change, in pfctl", {{"cmd", "killswitch"}, {"on", false}}},
      {"a switch of location, in the engine's start-up wait",
       {{"cmd", "connect"}, {"iid", "install-1"}, {"loc", "nl-ams"}, {"opts", {{"killswitch", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools must work while the daemon starts and connects, since the round before left them
    // hanging.
    tools(false);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
    tools(true);
    auto reply = std::async(std::launch::async, [&] { return request(c.request); });
    // Waits until a tool is really stuck, so the signal lands in the middle of the operation named
    // by the row.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(hangingFile()); })) << daemon->log();

    const auto stop = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    // Whether the status is 0 depends on what the daemon makes of a removal that did not finish.
    EXPECT_TRUE(daemon->exitStatus(10s).has_value()) << "SIGTERM did not end the daemon within 10 s";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
    RecordProperty(std::string("stop_ms: ") + c.name, static_cast<int>(took.count()));
    // Only waits for the client to finish; what it was told is not checked, since that depends on
    // how far the operation got.
    reply.wait();
    EXPECT_FALSE(processAlive(enginePid()));
  }
}

// The daemon's control connections whose client has closed its end, from the kernel's table.
int leftByTheirClient(std::uint16_t port) {
  std::istringstream table(test::readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The local column holds address and port in hexadecimal, as in "0100007F:BA23" for port 47651
    // on 127.0.0.1. Matching on the local side picks the daemon's sockets; the clients' have this
    // port in the remote column.
    const bool ours = std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port;
    if (ours && state == "08") ++n;  // CLOSE_WAIT
  }
  return n;
}

// Connects that wait for their turn do not pile up however many come: each newer one takes the
// place of the one waiting, and a stop refuses the one left.
TEST_F(ConnectFlow, SigtermSoonAfterManyConnectsFromClientsThatLeft) {
  ASSERT_EQ(connect("de-fra", {{"killswitch", true}}), (json{{"ok", true}})) << daemon->log();
  const pid_t engine = enginePid();
  // The 2 s delay keeps the first connect busy while the others arrive.
  serve(serverList({{{"id", "nl-ams"}, {"socks_port", 1081}}}), 2000ms);
  auto first = std::async(std::launch::async, [&] { return connect("nl-ams"); });
  ASSERT_TRUE(test::eventually([&] { return https->requests().size() == 2; }));
  const std::string line = wireLine({{"cmd", "connect"}, {"iid", "install-1"}, {"loc", "nl-ams"}});
  // The client is a temporary, so its connection closes at the end of the statement, right after
  // sending.
  for (int i = 0; i < 24; ++i) test::Client(daemon->port()).send(line);
  // Of the 24 connects one is left waiting; the other 23 were replaced and their sockets closed.
  EXPECT_TRUE(test::eventually([&] { return leftByTheirClient(daemon->port()) == 1; }))
      << leftByTheirClient(daemon->port()) << " connects wait";
  daemon->signal(SIGTERM);

  EXPECT_EQ(first.get(), (json{{"ok", false}, {"error", "Helper stopping"}}));
  expectStoppedCleanly(*daemon, engine);
  // One request from the setup and one from the connect under way: none of the queued connects
  // reached the server.
  EXPECT_EQ(https->requests().size(), 2u);
}

// The stop cuts the start-up wait short, whichever part of it runs, and the disconnect ends the
// engine that was starting.
TEST_F(ConnectFlow, SigtermDuringTheEngineStartUpWait) {
  // The delay after the launch picks the part of the wait that the signal meets: 0 ms hits the
  // first stretch, and 2000 ms the search for the tunnel's interface.
  const struct {
    const char* name;
    std::chrono::milliseconds after;  // from the engine's launch
  } cases[] = {{"settling", 0ms}, {"looking for the tun", 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // Removes the record of the round before, whose pid would otherwise end the wait below before
    // the new engine runs.
    std::filesystem::remove(settings.run + "/standin.record");
    // In this mode the connect must not complete by itself, so it is still waiting for the
    // interface when the signal comes.
    test::standinMode(settings, "notun");
    auto reply = std::async(std::launch::async, [&] { return connect("de-fra", {{"killswitch", true}}); });
    ASSERT_TRUE(test::eventually([&] { return enginePid() != 0; }));
    std::this_thread::sleep_for(c.after);
    daemon->signal(SIGTERM);

    EXPECT_EQ(reply.get(), (json{{"ok", false}, {"error", "Helper stopping"}}));
    expectStoppedCleanly(*daemon, enginePid());
    // An interrupted wait is not a failed engine, so the log must not report one.
    EXPECT_EQ(messagesFrom("engine start failed"), std::vector<std::string>{});
  }
}

// The server holds the list back for 2 s, and 16 status requests sent meanwhile must all be
// answered within that time.
TEST_F(ConnectFlow, StatusIsAnsweredWhileAConnectWaitsForTheServerList) {
  serve(serverList({{{"id", "de-fra"}, {"socks_port", 1080}}}), 2000ms);
  // Set only once the connect's reply is in, and read by the status threads, hence atomic.
  std::atomic<bool> connected{false};
  auto reply = std::async(std::launch::async, [&] {
    json r = connect("de-fra");
    connected = true;
    return r;
  });
  ASSERT_TRUE(test::eventually([&] { return !https->requests().empty(); }));
  std::vector<std::future<bool>> statuses;
  for (int i = 0; i < 16; ++i)
    statuses.push_back(std::async(std::launch::async, [&] {
      const json st = status();
      // Holds only if the status shows no connection and the connect has not returned by the time
      // this status reply is read.
      return st["ok"] == true && st["connected"] == false && !connected;
    }));
  for (auto& s : statuses) EXPECT_TRUE(s.get()) << "a status reply came after the connect's";
  // Checked again after all the statuses, so the whole batch finished while the connect was still
  // waiting.
  EXPECT_FALSE(connected);
  EXPECT_EQ(reply.get(), (json{{"ok", true}}));
  EXPECT_EQ(status()["connected"], true);
}

}  // namespace
}  // namespace quillmar
