/*
 * Checks the JSON document that engineConfig builds from a server, a port, credentials and Opts.
 * Most of the checking is by whole-document equality: a test copies defaultDocument, edits the
 * copy to what the options should change, and compares, so an unwanted change elsewhere fails as
 * well. The remaining tests look at what equality cannot show, namely the JSON kind of a value and
 * whether the text form parses back to the same document.
 */
#include "config/engine_config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillmar {
namespace {

using nlohmann::json;

// The document for host 203.0.113.7, port 1080, user "u", password "p" and the default options.
const json defaultDocument = json::parse(R"({
  "log": {"level": "warn"},
  "dns": {
    "servers": [{"type": "tcp", "tag": "remote", "server": "1.1.1.1", "detour": "proxy"}],
    "strategy": "ipv4_only"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 1500,
    "auto_route": true, "strict_route": false, "stack": "gvisor"
  }],
  "outbounds": [
    {"type": "socks", "tag": "proxy", "server": "203.0.113.7", "server_port": 1080, "version": "5",
     "username": "u", "password": "p"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "action": "hijack-dns"},
      {"port": 53, "action": "hijack-dns"},
      {"ip_version": 6, "action": "reject"},
      {"network": "udp", "action": "reject"}
    ],
    "final": "proxy",
    "auto_detect_interface": true
  }
})");

const json lanRule = {{"ip_is_private", true}, {"outbound", "direct"}};
// The vector becomes a JSON array even when it holds a single name, which the one-entry bypass
// case relies on.
json processRule(const std::vector<std::string>& names) {
  return {{"process_name", names}, {"outbound", "direct"}};
}

// Returns a reference into the document, so assigning to the result edits the expected copy in
// place.
json& resolver(json& doc) { return doc["dns"]["servers"][0]["server"]; }
json& rules(json& doc) { return doc["route"]["rules"]; }
void insertBeforeUdpRule(json& doc, const json& rule) {
  auto& list = rules(doc);
  // The last default rule is the UDP rejection, and end() - 1 points at it. Successive calls
  // therefore keep their order: the first rule lands before the second, and both stay ahead of the
  // rejection.
  list.insert(list.end() - 1, rule);
}

TEST(EngineConfig, EachOptionChangesOnlyItsPart) {
  const struct {
    const char* name;
    std::function<void(Opts&)> set;
    // Edits a copy of the default document into the expected one; an empty body states that the
    // option must leave no trace in it.
    std::function<void(json&)> expect;
  } cases[] = {
      {"defaults", [](Opts&) {}, [](json&) {}},
      {"cleanweb", [](Opts& o) { o.cleanweb = true; }, [](json& d) { resolver(d) = "94.140.14.14"; }},
      {"webblock", [](Opts& o) { o.webblock = true; }, [](json& d) { resolver(d) = "94.140.14.15"; }},
      {"webblock wins over cleanweb", [](Opts& o) { o.cleanweb = o.webblock = true; },
       [](json& d) { resolver(d) = "94.140.14.15"; }},
      {"small packets", [](Opts& o) { o.smallPackets = true; },
       [](json& d) { d["inbounds"][0]["mtu"] = 1280; }},
      {"kill switch changes nothing", [](Opts& o) { o.killswitch = true; }, [](json&) {}},
      {"local networks", [](Opts& o) { o.discoverLan = true; },
       [](json& d) { insertBeforeUdpRule(d, lanRule); }},
      {"one bypass entry is still an array", [](Opts& o) { o.bypass = {"Mail"}; },
       [](json& d) { insertBeforeUdpRule(d, processRule({"Mail"})); }},
      {"local networks before bypass, both before UDP",
       [](Opts& o) {
         o.discoverLan = true;
         // The repeated name must come through twice, as the list is passed on without removing
         // duplicates.
         o.bypass = {"Safari", "zoom.us", "Safari"};
       },
       [](json& d) {
         insertBeforeUdpRule(d, lanRule);
         insertBeforeUdpRule(d, processRule({"Safari", "zoom.us", "Safari"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opts o;
    c.set(o);
    // A fresh copy for each case, so that one case's edits cannot leak into the next.
    json expected = defaultDocument;
    c.expect(expected);
    EXPECT_EQ(engineConfig("203.0.113.7", 1080, "u", "p", o), expected);
  }
}

TEST(EngineConfig, ConnectionValuesGoInUnchanged) {
  json expected = defaultDocument;
  // A reference into expected, so the edits below reach the document that is compared. Both halves
  // of the test set the same four members, which leaves nothing over from the first half in the
  // second.
  auto& proxy = expected["outbounds"][0];
  proxy["server"] = "";
  // A port outside the valid range is passed through too: engineConfig neither checks nor clamps
  // it.
  proxy["server_port"] = -5;
  proxy["username"] = "";
  proxy["password"] = "";
  EXPECT_EQ(engineConfig("", -5, "", "", Opts{}), expected);

  proxy["server"] = "de-fra.example.net";
  proxy["server_port"] = 65535;
  proxy["username"] = "ü\"ser";
  proxy["password"] = "pa:ss\\word";
  EXPECT_EQ(engineConfig("de-fra.example.net", 65535, "ü\"ser", "pa:ss\\word", Opts{}), expected);
}

// Equality treats 1500 and 1500.0 alike, so the kinds are checked on their own.
TEST(EngineConfig, ValuesHaveTheirJsonKinds) {
  Opts o;
  o.discoverLan = true;
  o.bypass = {"Mail"};
  const json doc = engineConfig("h", 1080, "u", "p", o);
  const json& tun = doc["inbounds"][0];
  const json& proxy = doc["outbounds"][0];
  // With both options set the order is sniff, DNS by protocol, port 53, IPv6, local networks,
  // bypass, UDP. That is why indexes 4 and 5 below are the two optional rules.
  const json& ruleList = doc["route"]["rules"];
  EXPECT_TRUE(proxy["version"].is_string());
  EXPECT_TRUE(proxy["server_port"].is_number_integer());
  EXPECT_TRUE(tun["mtu"].is_number_integer());
  EXPECT_TRUE(ruleList[2]["port"].is_number_integer());
  EXPECT_TRUE(ruleList[3]["ip_version"].is_number_integer());
  EXPECT_TRUE(ruleList[4]["ip_is_private"].is_boolean());
  EXPECT_TRUE(ruleList[5]["process_name"].is_array());
  EXPECT_TRUE(tun["auto_route"].is_boolean());
  EXPECT_TRUE(tun["strict_route"].is_boolean());
  EXPECT_TRUE(doc["route"]["auto_detect_interface"].is_boolean());
}

TEST(EngineConfig, SerialisesAndReadsBack) {
  Opts o;
  // The quotes need escaping and the ï takes two bytes in UTF-8, so both have to survive the round
  // trip.
  o.bypass = {"naïve \"app\""};
  const json doc = engineConfig("203.0.113.7", 1080, "u", "p:q", o);
  EXPECT_EQ(json::parse(doc.dump(2)), doc);
}

}  // namespace
}  // namespace quillmar
