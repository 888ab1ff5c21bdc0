/*
 * Pins down how serverList() turns a JSON body into a ServerList, and that ServerListStream reads
 * the same body handed over in pieces to the same end. Tables of bodies go through the reader, and
 * what comes out is compared by id, host and port, by the px text or by the exact failure text.
 * The stream tests take the whole-body reading as their reference, so a difference between the two
 * ways fails without a written expectation. Two tests raise the stop flag, which the readers hold
 * by reference, and expect the reading to end as "stopped".
 */
#include "directory/server_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "directory/records.hpp"
#include "support/outcome_matchers.hpp"

namespace quillmar {
namespace {

// The stop flag for readings that must run to their end: false means go on, whatever the name
// suggests. Being const, it cannot be raised by one test for the others.
const std::atomic<bool> running{false};

// A location as the list gives it: its id, host and port.
using Seen = std::tuple<std::string, std::string, std::int64_t>;

// Flattens the list into tuples, so that a single comparison covers count, order and values. It
// goes through endpoint(), so it shows the host and port chosen for a location rather than the
// JSON members they came from.
std::vector<Seen> locationsOf(const ServerList& list) {
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Endpoint e = list.endpoint(i);
    seen.emplace_back(list.id(i), e.host, e.port);
  }
  return seen;
}

// An own dhost with a dsport above 0 beats proxy_host with socks_port, and the pair is taken or
// left as a whole. The 16-bit check comes after that choice: dsport 70000 still selects the own
// host "d", and only then reads as port 0.
TEST(ServerList, KeepsTheLocationsInOrderWithTheirChosenEndpoint) {
  const struct {
    const char* name;
    std::string body;
    // A host that is absent shows here as empty text, an absent or unusable port as 0.
    std::vector<Seen> expected;
  } cases[] = {
      {"the shared host with each port, numbers or text",
       R"({"servers": [{"id": "b", "socks_port": 1080}, {"id": "a", "socks_port": "1081"}, {"id": "c"}],
           "proxy_host": "p.example"})",
       {{"b", "p.example", 1080}, {"a", "p.example", 1081}, {"c", "p.example", 0}}},
      {"the shared host after the servers",
       R"({"servers": [{"id": "a", "socks_port": 1.08e3}], "proxy_host": "p.example"})",
       {{"a", "p.example", 1080}}},
      {"an own host with a port above 0 wins",
       R"({"proxy_host": "p", "servers": [{"id": "a", "socks_port": 1, "dhost": "d", "dsport": "2"},
           {"id": "b", "socks_port": 1, "dhost": "d", "dsport": 0}, {"id": "c", "socks_port": 1, "dhost": "", "dsport": 2},
           {"id": "d", "socks_port": 1, "dhost": 5, "dsport": 2}, {"id": "e", "dsport": 2, "dhost": "d"}]})",
       {{"a", "d", 2}, {"b", "p", 1}, {"c", "p", 1}, {"d", "p", 1}, {"e", "d", 2}}},
      {"records without a text id are left out",
       R"({"servers": [{"id": 7}, {}, {"id": null}, {"id": ["a"]}, {"id": "x"}, {"id": {"id": "y"}}]})",
       {{"x", "", 0}}},
      {"the last of equal members wins",
       R"({"servers": [{"id": "a", "id": "b", "socks_port": 1, "socks_port": [1]}, {"id": "c", "id": 1}]})",
       {{"b", "", 0}}},
      {"a later servers member replaces the earlier one",
       R"({"servers": [{"id": "a"}], "servers": [{"id": "b"}]})",
       {{"b", "", 0}}},
      {"a later servers member that is no array empties the list",
       R"({"servers": [{"id": "a"}], "servers": {"id": "b"}})",
       {}},
      {"servers holding anything but objects holds none",
       R"({"servers": [{"id": "a"}, 5, {"id": "b"}]})",
       {}},
      {"servers holding an array", R"({"servers": [{"id": "a"}, [{"id": "b"}]]})", {}},
      {"records and members deeper down are not the list's",
       R"({"servers": [{"id": "a", "more": {"id": "x", "servers": [{"id": "y"}]}, "socks_port": 3}],
           "nested": {"servers": [{"id": "z"}], "proxy_host": "q"}, "proxy_host": "p"})",
       {{"a", "p", 3}}},
      {"members of other kinds read as none",
       R"({"servers": [{"id": "a"}], "proxy_host": ["p"]})",
       {{"a", "", 0}}},
      {"no servers", R"({"proxy_host": "p"})", {}},
      {"ports that do not fit 16 bits read as none",
       R"({"proxy_host": "p", "servers": [{"id": "a", "socks_port": 65536}, {"id": "b", "socks_port": -1},
           {"id": "c", "socks_port": 65535}, {"id": "d", "socks_port": 1, "dhost": "d", "dsport": 70000}]})",
       {{"a", "p", 0}, {"b", "p", 0}, {"c", "p", 65535}, {"d", "d", 0}}},
      {"ids and hosts longer than the text's blocks",
       R"({"servers": [{"id": "a"}, {"id": ")" + std::string(70'000, 'b') + R"(", "dhost": ")" +
           std::string(140'000, 'h') + R"(", "dsport": 1}, {"id": "c"}]})",
       {{"a", "", 0}, {std::string(70'000, 'b'), std::string(140'000, 'h'), 1}, {"c", "", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome<ServerList> list = serverList(c.body, running);
    // An ASSERT, because the next line dereferences the list; it leaves the whole test, so cases
    // after a failing one do not run.
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(locationsOf(*list), c.expected);
  }
}

TEST(ServerList, TheFirstLocationOfAnIdIsFound) {
  const auto list = serverList(R"({"servers": [{"id": "a"}, {"id": 1}, {"id": "b", "socks_port": 1},
                                   {"id": "b", "socks_port": 2}]})",
                               running);
  ASSERT_TRUE(list);
  // Indexes count the kept locations only: the record with the number 1 as its id is dropped, so
  // the first "b" is at 1 and not at 2, and it wins over the second "b" behind it.
  EXPECT_EQ(findLocation(*list, "b"), 1u);
  EXPECT_EQ(findLocation(*list, "a"), 0u);
  EXPECT_EQ(findLocation(*list, "1"), std::nullopt);
  // Ids are compared with their case.
  EXPECT_EQ(findLocation(*list, "B"), std::nullopt);
}

// The last px decides even when it is no text: "abc" followed by 1 leaves none. A px inside
// another object or inside a server record does not count.
TEST(ServerList, KeepsTheCredentialsOnlyWhenTheyAreText) {
  const struct {
    std::string body;
    std::optional<std::string> px;
  } cases[] = {
      {R"({"px": "abc"})", "abc"},
      {R"({"px": "abc", "px": 1})", std::nullopt},
      {R"({"px": {"px": "abc"}})", std::nullopt},
      {R"({"px": ["abc"], "px": "d\u00e9"})", "d\xc3\xa9"},
      {R"({"servers": [{"px": "abc"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto list = serverList(c.body, running);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->px(), c.px);
  }
}

TEST(ServerList, BodiesThatAreNoListFailWithTheReason) {
  // Puts `depth` arrays inside the top object: nested(2, "1") gives {"servers": [[1]]}. The 512th
  // array may therefore be empty, but a value within it is already on the 513th level.
  const auto nested = [](std::size_t depth, const std::string& inner) {
    return "{\"servers\": " + std::string(depth, '[') + inner + std::string(depth, ']') + "}";
  };
  const struct {
    const char* name;
    std::string body;
    std::string cause;  // empty: a list
  } cases[] = {
      {"an array", "[{}]", "bad server list"},
      {"a text", "\"servers\"", "bad server list"},
      {"a number", "5", "bad server list"},
      {"trailing bytes", "{} []",
       "server list is not JSON: parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected "
       "'['; expected end of input"},
      {"a number too large for a double", R"({"a": 1e999})",
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"512 levels below the top", nested(512, ""), ""},
      {"a value on the 513th level", nested(512, "1"), "JSON nested deeper than 512 levels"},
      {"513 levels below the top", nested(513, ""), "JSON nested deeper than 512 levels"},
      {"too deep in a member nobody reads",
       R"({"servers": [], "x": )" + std::string(600, '[') + std::string(600, ']') + "}",
       "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = serverList(c.body, running);
    if (c.cause.empty())
      EXPECT_TRUE(list) << list.error();
    else
      EXPECT_THAT(list, test::FailsWith(c.cause));
  }
}

// The pieces of `body`, `size` bytes each, read as they are added.
Outcome<ServerList> readInPieces(const std::string& body, std::size_t size, const std::atomic<bool>& stop) {
  ServerListStream stream(stop);
  // `size` must be above 0, or the loop never advances on a body that has bytes. substr() shortens
  // the last piece by itself, and an empty body reaches finish() without a single add().
  for (std::size_t at = 0; at < body.size(); at += size) stream.add(std::string_view(body).substr(at, size));
  return stream.finish();
}

TEST(ServerListStream, ReadsABodyInPiecesAsTheWholeBodyIsRead) {
  // Far longer than one piece of 16384 bytes, with a closing id of 70,000 bytes that has to be put
  // together from several pieces.
  std::string many = R"({"proxy_host": "p", "servers": [)";
  for (int i = 0; i < 5000; ++i)
    many += R"({"id": "location-)" + std::to_string(i) + R"(", "socks_port": 1080},)";
  many += R"({"id": ")" + std::string(70'000, 'x') + R"("}], "px": "abc"})";
  const std::string bodies[] = {
      many,
      R"({"servers": [{"id": "a", "dhost": "d", "dsport": 2}], "px": "é"})",
      "",
      "  ",
      "{} []",
      R"({"servers": [{"id": "a"})",
      R"({"a": 1e999})",
      "{\"servers\": " + std::string(600, '[') + std::string(600, ']') + "}",
      R"({"px": "a"})" + std::string(1, '\0') + "{",
      R"({"px": "a)" + std::string(1, '\0') + R"("})",
      std::string(1, '\0'),
  };
  for (const std::string& body : bodies) {
    const Outcome<ServerList> whole = serverList(body, running);
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, body.size()}) {
      // An empty body makes body.size() a piece size of 0, which is skipped; the other sizes still
      // cover it. Single bytes are left out for the long body, where they would only cost time.
      if (size == 0 || (size == 1 && body.size() > 4096)) continue;
      SCOPED_TRACE(body.substr(0, 40) + " in pieces of " + std::to_string(size));
      const Outcome<ServerList> pieces = readInPieces(body, size, running);
      // Success is compared first, since the branches below rely on both readings having ended
      // alike. The message takes the error from whichever of the two failed.
      ASSERT_EQ(bool(pieces), bool(whole)) << (whole ? pieces.error() : whole.error());
      if (whole)
        EXPECT_EQ(*pieces, *whole);
      else
        EXPECT_EQ(pieces.error(), whole.error());
    }
  }
}

TEST(ServerListStream, AStopOrACutEndsTheReadingOfABodyStillArriving) {
  std::atomic<bool> stop{false};
  {
    // The block destroys this stream before the flag it refers to is lowered for the next one.
    ServerListStream stream(stop);
    stream.add(R"({"servers": [{"id": "a"},)");
    stop = true;
    // This piece would complete a good list, so only the raised flag can make finish() fail.
    stream.add(R"({"id": "b"}]})");
    EXPECT_THAT(stream.finish(), test::FailsWith("stopped"));
  }
  stop = false;
  ServerListStream cut(stop);
  cut.add(R"({"servers": [{"id": "a"},)");
  // Destroyed without the rest: the reading ends on what it has.
}

TEST(ServerList, AStopEndsTheReading) {
  std::string body = R"({"servers": [)";
  for (int i = 0; i < 1000; ++i) body += R"({"id": "l)" + std::to_string(i) + R"("},)";
  body += R"({"id": "last"}]})";
  // Shows that the body is a good list, so that the failure below can only come from the flag,
  // which is up before the reading starts.
  ASSERT_TRUE(serverList(body, running));
  const std::atomic<bool> stopped{true};
  EXPECT_THAT(serverList(body, stopped), test::FailsWith("stopped"));
}

}  // namespace
}  // namespace quillmar
