/*
 * Runs ServerDirectory against a local HTTPS server and checks what a fetch returns, what stays
 * remembered for each installation and what the daemon log says. A test sets the server's reply or
 * changes the settings, fetches through the fixture and compares the result with kept(), the same
 * JSON read by serverList(). A list brought by the fetch and one remembered from earlier look
 * alike to the caller, so tests tell them apart by serving differing lists, by the log line or by
 * the count of requests. The directory follows changes made to the settings after its
 * construction, and many tests depend on that.
 */
#include "directory/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/https_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
using test::HttpsFixture;
using test::HttpsReply;
using testing::ElementsAre;

// json::array() is spelled out because nlohmann would otherwise have to guess between array and
// object from nested braces. listA has a location and a px, listB has neither, so a result shows
// which of them was served.
const json listA = {{"servers", json::array({{{"id", "de-fra"}, {"socks_port", 1080}}})},
                    {"proxy_host", "203.0.113.7"},
                    {"px", "O3+tHWTF8xFaGYtwYGStCmnF401VBIB3"}};
const json listB = {{"servers", json::array()}, {"proxy_host", "198.51.100.2"}, {"extra", {1, 2}}};

// The list as the helper keeps it.
ServerList kept(const json& list) {
  const std::atomic<bool> running{false};
  return *serverList(list.dump(), running);
}

HttpsReply reply(int status, std::string body) {
  HttpsReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
HttpsReply withBody(const json& list, int status = 200) { return reply(status, list.dump()); }
// The server closes the connection without answering, which libcurl reports as an empty reply.
// Tests use it to make a fetch fail, so that a list returned all the same must be a remembered
// one.
HttpsReply closing() {
  HttpsReply r;
  r.close = true;
  return r;
}
HttpsReply redirectTo(const std::string& location) {
  HttpsReply r = reply(302, "");
  r.headers = {{"Location", location}};
  return r;
}

// The daemon log holding exactly the line of a failed fetch, its cause given as an extended
// regular expression, ended by what the fetch fell back to.
testing::Matcher<std::string> IsFailureLine(const std::string& cause, const std::string& fallback) {
  // MatchesRegex has to match the whole text, so a second log line fails the match too. As `cause`
  // goes in unescaped, callers escape the dots and brackets they mean literally.
  return testing::MatchesRegex(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z server list fetch failed \\(" + cause +
      "\\); " + fallback + "\n");
}
testing::Matcher<std::string> IsFallbackLine(const std::string& cause) {
  return IsFailureLine(cause, "using cache");
}

// Gives each test its own server, settings and directory, so nothing is remembered from one test
// to the next. The settings trust the server's certificate through caFile, without which the TLS
// handshake would fail.
class FetchServers : public testing::Test {
 protected:
  // Runs once, before the first test of the suite builds its fixture.
  static void SetUpTestSuite() { initHttp(); }

  FetchServers() {
    settings.api = server.url();
    settings.caFile = server.caFile();
  }

  // Fetches with the daemon log captured into `logged`.
  std::optional<ServerList> fetch(const std::string& iid,
                                  ServerDirectory::Via via = ServerDirectory::Via::lookUp) {
    // Captures only while the fetch runs, so `logged` holds the lines of the latest fetch and
    // nothing from earlier ones.
    test::LogCapture capture;
    const auto list = directory.fetchServers(iid, via);
    logged = capture.text();
    // The caller gets a copy of the list, or nothing when the fetch brought none and none was
    // remembered; the reason is then to be found in `logged`.
    if (!list) return std::nullopt;
    return *list;
  }

  // Trusts `other`'s certificate beside the service's, from a file in `dir`.
  void trustAlso(const HttpsFixture& other, const test::TempDir& dir) {
    // The settings now point into `dir`, which therefore has to outlive the fetches that follow.
    settings.caFile = (dir.path() / "both.pem").string();
    test::writeFile(settings.caFile, test::readFile(server.caFile()) + test::readFile(other.caFile()));
  }
  // Remembers `list` for `iid` through one good fetch.
  void remember(const std::string& iid, const json& list) {
    // The server goes on serving this list afterwards, so a test that wants a failure must set its
    // reply again after this call. The ASSERT below leaves only this helper, not the calling test.
    server.setReply(withBody(list));
    ASSERT_EQ(fetch(iid), kept(list));
  }

  HttpsFixture server;
  // Declared before the directory, which is built from it and reads later changes to it; members
  // are destroyed in reverse order, so it also outlives the directory.
  Settings settings = settingsFor("/nonexistent");
  ServerDirectory directory{settings};
  std::string logged;
};

TEST_F(FetchServers, SendsExactlyTheThreeQueryItemsInOrder) {
  server.setReply(withBody(listA));
  fetch("3f2c9a1e-77b0-4d2e-9b1a-0c6d5e4f3a21");
  // Characters with a meaning in a query must not split the value: the space becomes %20, & %26, =
  // %3D, / %2F, and é its two UTF-8 bytes %C3%A9.
  fetch("a b&c=d/é");
  settings.api = server.url("/api/servers?iid=other&debug=1");  // an endpoint query gives way
  fetch("x");
  EXPECT_THAT(
      server.requests(),
      ElementsAre("/api/servers?iid=3f2c9a1e-77b0-4d2e-9b1a-0c6d5e4f3a21&src=exe&ft=1",
                  "/api/servers?iid=a%20b%26c%3Dd%2F%C3%A9&src=exe&ft=1", "/api/servers?iid=x&src=exe&ft=1"));
}

// The body alone decides, not the status: a 500 or 404 that carries a JSON object is taken, and it
// replaces the remembered list like any other.
TEST_F(FetchServers, AnyStatusWithAJsonObjectIsAGoodList) {
  json many = listA;
  for (int i = 0; i < 3000; ++i)
    many["servers"].push_back({{"id", "location-" + std::to_string(i)}, {"socks_port", i}});
  const struct {
    const char* name;
    HttpsReply reply;
    json expected;
  } cases[] = {
      {"200", withBody(listA), listA},
      {"500", withBody(listB, 500), listB},
      {"404 with an empty object", withBody(json::object(), 404), json::object()},
      {"surrounding white space", reply(200, " \r\n{\"px\": \"1\"}\n"), {{"px", "1"}}},
      {"a list that arrives in many pieces", withBody(many), many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setReply(c.reply);
    EXPECT_EQ(fetch("iid1"), kept(c.expected));
    EXPECT_EQ(logged, "");
    // It is now the remembered list.
    server.setReply(closing());
    // The server no longer answers, so this list can only come from memory.
    EXPECT_EQ(fetch("iid1"), kept(c.expected));
  }
}

// Each reply is tried twice: for an installation that never had a list, where the fetch brings
// nothing, and for one that has, where the remembered list is returned. The logged cause is the
// same, only the fallback differs.
TEST_F(FetchServers, BadRepliesFailAndFallBackToTheRememberedList) {
  // Line and column vary from body to body, so only their form is checked. The optional group
  // takes the "; expected" tail that some parse errors carry.
  const std::string parseError =
      R"(server list is not JSON: parse error at line [0-9]+, column [0-9]+: [^;]*(; expected [^;]*)?)";
  const struct {
    const char* name;
    HttpsReply reply;
    std::string cause;
  } cases[] = {
      {"JSON array", withBody(json::array()), "bad server list"},
      {"JSON array of lists", withBody(json::array({listA})), "bad server list"},
      {"JSON text", withBody("servers"), "bad server list"},
      {"empty body", reply(200, ""), parseError},
      {"HTML page", reply(502, "<html><body>Bad Gateway</body></html>"), parseError},
      {"cut-off JSON", reply(200, listA.dump().substr(0, 20)), parseError},
      {"trailing garbage", reply(200, listA.dump() + "x"), parseError},
      {"a NUL byte after the list", reply(200, listA.dump() + '\0' + "x"), "NUL byte in server list"},
      {"a NUL byte in a string", reply(200, R"({"px":"a)" + std::string(1, '\0') + R"("})"),
       "NUL byte in server list"},
      {"connection closed without a reply", closing(), "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setReply(c.reply);
    EXPECT_EQ(fetch("fresh-" + std::string(c.name)), std::nullopt);
    EXPECT_THAT(logged, IsFailureLine(c.cause, "no list remembered"));

    remember("known", listA);
    // remember() has just set a good reply, so the bad one is put back.
    server.setReply(c.reply);
    EXPECT_EQ(fetch("known"), kept(listA));
    EXPECT_THAT(logged, IsFallbackLine(c.cause));
  }
}

// The log names where the body stopped being JSON, never the body's own bytes.
TEST(ServerList, ABodyThatIsNotJsonIsPlacedByLineAndColumnWithoutItsBytes) {
  // The column counts bytes from 1. In the first body the second line has two spaces, "px" on
  // columns 3 to 6, the colon on 7 and a space on 8, so the bad literal starts at 9. In the last
  // body the text ends at column 14, and the missing quote is reported at 15.
  const struct {
    std::string body;
    std::string cause;
  } cases[] = {
      {"{\n  \"px\": s3cret-token\n}",
       "server list is not JSON: parse error at line 2, column 9: syntax error while parsing value - "
       "invalid literal"},
      {"{\"px\": \"s3cret\xff\"}",
       "server list is not JSON: parse error at line 1, column 15: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte"},
      {"{\"px\": \"s3cret",
       "server list is not JSON: parse error at line 1, column 15: syntax error "
       "while parsing value - invalid string: missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::atomic<bool> running{false};
    EXPECT_THAT(serverList(c.body, running), test::FailsWith(c.cause));
  }
}

TEST_F(FetchServers, RequestsThatCannotBeMadeFallBackWithLibcurlsMessage) {
  const struct {
    const char* name;
    // Spoils one setting of an otherwise working fixture.
    std::function<void(Settings&)> change;
    std::string cause;
  } cases[] = {
      {"certificate not trusted by the system store", [](Settings& s) { s.caFile.clear(); },
       "SSL certificate problem: self-signed certificate"},
      {"plain HTTP endpoint", [](Settings& s) { s.api = "http://127.0.0.1:1/api/servers"; },
       R"(Protocol "http" not supported or disabled in libcurl)"},
      {"not a URL", [](Settings& s) { s.api = "::"; }, "URL using bad/illegal format or missing URL"},
      {"nothing listening",
       [](Settings& s) { s.api = "https://127.0.0.1:" + std::to_string(test::freePort()); },
       R"(Failed to connect to 127\.0\.0\.1 port [0-9]+ .*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the case before, since remember() needs a fetch that works.
    settings.api = server.url();
    settings.caFile = server.caFile();
    remember("known", listA);
    c.change(settings);
    EXPECT_EQ(fetch("fresh"), std::nullopt);
    EXPECT_THAT(logged, IsFailureLine(c.cause, "no list remembered"));
    EXPECT_EQ(fetch("known"), kept(listA));
    EXPECT_THAT(logged, IsFallbackLine(c.cause));
  }
}

TEST_F(FetchServers, AnIdleServerTimesOut) {
  settings.fetchIdle = std::chrono::milliseconds(1000);
  remember("known", listA);
  // Were the idle limit not applied, this good list would arrive and be returned.
  HttpsReply slow = withBody(listB);
  // Four times the idle limit set above, so the fetch gives up long before the reply starts.
  slow.delay = std::chrono::milliseconds(4000);
  server.setReply(slow);
  EXPECT_EQ(fetch("known"), kept(listA));
  EXPECT_THAT(logged,
              IsFallbackLine(R"(Operation too slow\. Less than 1 bytes/sec transferred the last 1 seconds)"));
}

// The body is read as it arrives; a transfer that fails all the same fails with its own reason,
// whatever the part of the body that came.
TEST_F(FetchServers, ATransferCutAfterABodyThatIsNoListFailsWithTheTransfersReason) {
  settings.fetchIdle = std::chrono::milliseconds(1000);
  remember("known", listA);
  HttpsReply stalling = reply(200, "<html></html>");
  // Longer than the idle limit, so the transfer is cut during a pause in the body. The HTML would
  // be a parse error by itself, yet the timeout is what must be logged.
  stalling.trickle = std::chrono::milliseconds(1500);
  server.setReply(stalling);
  EXPECT_EQ(fetch("known"), kept(listA));
  EXPECT_THAT(logged,
              IsFallbackLine(R"(Operation too slow\. Less than 1 bytes/sec transferred the last 1 seconds)"));
}

TEST_F(FetchServers, ASilentHandshakeTimesOut) {
  // The kernel completes the TCP handshake for the backlog; nobody ever answers the TLS hello.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() lets the kernel choose a free one; getsockname() then
  // writes the chosen port back into `a` for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  settings.fetchIdle = std::chrono::milliseconds(1000);
  // Fetched from the real server first, because from the next line on the settings point at the
  // silent listener.
  remember("known", listA);
  settings.api = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/servers";
  EXPECT_EQ(fetch("known"), kept(listA));
  ::close(listener);
  EXPECT_THAT(logged, IsFallbackLine("SSL connection timeout"));
}

TEST_F(FetchServers, InstallationsNeverMix) {
  remember("A", listA);
  server.setReply(closing());
  EXPECT_EQ(fetch("B"), std::nullopt);  // a failure for B must not borrow A's list
  remember("B", listB);

  // Valid JSON but no object, so both fetches fail after a complete reply and each installation
  // must get its own list back.
  server.setReply(reply(200, "[]"));
  EXPECT_EQ(fetch("A"), kept(listA));
  EXPECT_EQ(fetch("B"), kept(listB));

  // A newer list for A replaces the one remembered for A and leaves B's alone.
  const json newerA = {{"servers", json::array()}, {"px", "newer"}};
  remember("A", newerA);
  server.setReply(closing());
  EXPECT_EQ(fetch("A"), kept(newerA));
  EXPECT_EQ(fetch("B"), kept(listB));
}

TEST_F(FetchServers, OnlyTheEightMostRecentlyUsedInstallationsAreRemembered) {
  const auto listOf = [](int i) { return json{{"servers", json::array()}, {"px", std::to_string(i)}}; };
  // Fills all eight places, with iid1 the least recently used. Each list carries its number as px,
  // so a mix-up between installations would show.
  for (int i = 1; i <= 8; ++i) remember("iid" + std::to_string(i), listOf(i));
  server.setReply(closing());
  EXPECT_EQ(fetch("iid1"), kept(listOf(1)));  // a fallback counts as a use
  remember("iid9", listOf(9));                // so iid2 is the least recently used

  server.setReply(closing());
  // The server has to be failing here: a good fetch would remember iid2 again and push out another
  // one. The loop below also shows that this failed fetch took no place from the eight.
  EXPECT_EQ(fetch("iid2"), std::nullopt);
  for (int i : {1, 3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(fetch("iid" + std::to_string(i)), kept(listOf(i))) << i;
}

// Four fetches, one entry in connections() for each. The third reply announces the close but still
// travels on the first connection; only the fourth fetch has to connect anew, and it resumes the
// TLS session instead of making a full handshake.
TEST_F(FetchServers, LaterFetchesReuseTheConnectionOrAtLeastTheTlsSession) {
  remember("A", listA);
  remember("A", listA);
  HttpsReply closes = withBody(listA);
  closes.headers = {{"Connection", "close"}};
  server.setReply(closes);
  fetch("A");
  fetch("A");

  const auto seen = server.connections();
  ASSERT_EQ(seen.size(), 4u);
  // The client port is whatever the kernel gave, so it is compared with itself; what counts here
  // is that the first connection resumed nothing.
  EXPECT_EQ(seen[0], (test::HttpsConnection{seen[0].clientPort, false}));
  EXPECT_EQ(seen[1], seen[0]) << "the first connection, kept open";
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_NE(seen[3].clientPort, seen[0].clientPort) << "the server closed the first one";
  EXPECT_TRUE(seen[3].resumed);
}

TEST_F(FetchServers, AbortEndsAFetchUnderWayAndEveryLaterOneWithoutTheRememberedList) {
  remember("A", listA);
  HttpsReply trickling = withBody(listB);
  trickling.trickle = std::chrono::milliseconds(50);  // well within the idle limit, never done in time
  server.setReply(trickling);
  std::thread stop([&] {
    // remember() made the first request, so a count of 2 means the fetch below has reached the
    // server and is under way when abort() is called.
    test::eventually([&] { return server.requests().size() == 2; });
    directory.abort();
  });
  EXPECT_EQ(fetch("A"), std::nullopt);
  stop.join();
  EXPECT_EQ(logged, "") << "a stop is no failure of the service";

  EXPECT_EQ(fetch("A"), std::nullopt);
  // Still 2: after the abort a fetch returns without asking the server at all.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FetchServers, RedirectsAreFollowedOnlyToHttps) {
  HttpsFixture elsewhere;
  const test::TempDir dir;
  // The second server has a certificate of its own, so without this the redirect would fail on
  // trust and not show whether it is followed.
  trustAlso(elsewhere, dir);
  elsewhere.setReply(withBody(listB));
  server.setReply(redirectTo(elsewhere.url()));
  EXPECT_EQ(fetch("A"), kept(listB));
  // The Location is requested as it stands; the query items of the first request are not added to
  // it.
  EXPECT_THAT(elsewhere.requests(), ElementsAre("/api/servers"));

  server.setReply(redirectTo("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/"));
  // The plain HTTP target is refused, so this is the list remembered from the redirect before.
  EXPECT_EQ(fetch("A"), kept(listB));
  EXPECT_THAT(logged, IsFallbackLine(R"(Protocol "http" not supported or disabled in libcurl)"));
}

TEST_F(FetchServers, TheAddressReachedIsKeptOnlyFromAListOnTheServicesOwnHost) {
  EXPECT_EQ(directory.reached(), std::nullopt);
  // The server answers here, but being reached is not enough: the address is kept only once a list
  // has come from it.
  server.setReply(reply(200, "not a list"));
  fetch("A");
  EXPECT_EQ(directory.reached(), std::nullopt);
  remember("A", listA);
  const Endpoint here{"127.0.0.1", server.port()};
  EXPECT_EQ(directory.reached(), here);

  // Where a redirect ended is not where the service's host is.
  HttpsFixture elsewhere;
  const test::TempDir dir;
  trustAlso(elsewhere, dir);
  elsewhere.setReply(withBody(listB));
  server.setReply(redirectTo(elsewhere.url()));
  // A fresh directory has no address yet, so an empty reached() shows that the redirected fetch
  // set none. The older directory below already has one and must keep it through the same
  // redirect.
  ServerDirectory redirected{settings};
  ASSERT_TRUE(redirected.fetchServers("A"));
  EXPECT_EQ(redirected.reached(), std::nullopt);
  ASSERT_TRUE(directory.fetchServers("A"));
  EXPECT_EQ(directory.reached(), here);
}

// Each reply closes its connection, so that no fetch rides on one that an earlier fetch opened.
TEST_F(FetchServers, AFetchAtTheAddressReachedLooksUpNoNameYetChecksTheServicesName) {
  HttpsReply closingList = withBody(listA);
  closingList.headers = {{"Connection", "close"}};
  server.setReply(closingList);
  const std::string port = std::to_string(server.port());
  // The fixture's name is in its certificate but cannot be resolved, so a fetch under that name
  // succeeds only if it goes straight to an address already known.
  const std::string unresolved = "Could not resolve host: " + std::string(test::kHttpsFixtureName);
  {
    // This directory has never reached the service, so even lastReached has to look the name up,
    // which fails.
    ServerDirectory fresh{settings};
    settings.api = server.namedUrl();
    test::LogCapture capture;
    EXPECT_FALSE(fresh.fetchServers("A", ServerDirectory::Via::lastReached));
    EXPECT_THAT(capture.text(), IsFailureLine(unresolved, "no list remembered"));
  }
  // Fetched by address, which teaches the directory where the service is. The cases below build on
  // it, and on the list it leaves remembered.
  settings.api = server.url();
  ASSERT_EQ(fetch("A"), kept(listA));

  // The order matters: the first case succeeds and leaves listB remembered, which the two failing
  // cases then fall back to.
  const struct {
    const char* name;
    std::string api;
    ServerDirectory::Via via;
    std::optional<std::string> failure;  // the cause logged; none when the fetch brings the list
  } cases[] = {
      {"the certificate's name", server.namedUrl(), ServerDirectory::Via::lastReached, std::nullopt},
      {"the same looked up", server.namedUrl(), ServerDirectory::Via::lookUp, unresolved},
      {"a name the certificate does not carry", "https://other.invalid:" + port + "/api/servers",
       ServerDirectory::Via::lastReached, ".*'other\\.invalid'.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.api = c.api;
    HttpsReply closingB = withBody(listB);
    closingB.headers = {{"Connection", "close"}};
    server.setReply(closingB);
    const std::size_t before = server.requests().size();
    const auto list = fetch("A", c.via);
    EXPECT_EQ(list, kept(listB));  // fetched, or remembered from the case before
    // Both kinds of failure come before any HTTP request is sent: one at the lookup, the other
    // when the certificate is checked during the handshake. So the count rises by 1 only for the
    // fetch that succeeds.
    EXPECT_EQ(server.requests().size(), before + (c.failure ? 0 : 1));
    if (c.failure) {
      EXPECT_THAT(logged, IsFallbackLine(*c.failure));
    }
  }
}

TEST_F(FetchServers, ProxySettingsInTheEnvironmentAreIgnored) {
  // A port where nothing listens: a fetch that took the proxy from the environment could not
  // connect and would return nothing.
  const std::uint16_t nowhere = test::freePort();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, ("http://127.0.0.1:" + std::to_string(nowhere)).c_str(), 1);
  server.setReply(withBody(listA));
  const auto list = fetch("A");
  // The environment belongs to the whole process, so the variables are removed before later tests
  // run.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(list, kept(listA));
}

TEST_F(FetchServers, BodiesBeyondEightMebibytesFail) {
  const std::size_t bound = 8 << 20;
  const std::string fill = R"({"servers": [], "pad": ")";
  // The 2 leaves room for the closing quote and brace, which makes the body exactly 8388608 bytes.
  // With 1 instead, further down, it is one byte longer and must fail.
  const std::string atBound = fill + std::string(bound - fill.size() - 2, 'x') + "\"}";
  server.setReply(reply(200, atBound));
  ASSERT_TRUE(fetch("A"));
  server.setReply(reply(200, fill + std::string(bound - fill.size() - 1, 'x') + "\"}"));
  // True because the list at the bound was remembered; the log line is what shows that this fetch
  // failed.
  EXPECT_TRUE(fetch("A"));
  EXPECT_THAT(logged, IsFallbackLine("server list larger than 8388608 bytes"));
}

TEST_F(FetchServers, DeeplyNestedBodiesFail) {
  const auto nested = [](std::size_t depth) {
    return "{\"servers\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  server.setReply(reply(200, nested(100)));
  ASSERT_TRUE(fetch("A"));
  // About two million bytes, well below the size bound, so the depth is what fails it and not the
  // length.
  server.setReply(reply(200, nested(1'000'000)));
  EXPECT_TRUE(fetch("A"));
  EXPECT_THAT(logged, IsFallbackLine("JSON nested deeper than 512 levels"));
}

}  // namespace
}  // namespace quillmar
