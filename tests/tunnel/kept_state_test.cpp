#include "tunnel/kept_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

KeptState wantingUnderTheKillswitch() {
  const nlohmann::json killswitch = {{"killswitch", true}};
  return {
      .connection =
          WantedConnection{.iid = "install-1", .loc = "de-fra", .opts = Opts::from(&killswitch), .since = 5},
      .killswitch = true,
      .failedResumes = 1,
      .reached = Endpoint{"198.18.0.3", 8443}};
}

class KeptStateText : public ::testing::Test {
 protected:
  KeptState readBack(const std::string& text) {
    EXPECT_TRUE(replaceFile(path, text, 0600));
    return readKeptState(path);
  }

  test::TempDir dir;
  const std::string path = (dir.path() / "state.json").string();
};

TEST_F(KeptStateText, WhatIsWrittenReadsBackWithTheBlockFirst) {
  for (const KeptState& kept : {wantingUnderTheKillswitch(), KeptState{}}) {
    const std::string text = renderKeptState(kept);
    EXPECT_EQ(text.rfind(kept.blockAfterEnd() ? R"({"block":true,)" : R"({"block":false,)", 0), 0u) << text;
    EXPECT_EQ(readBack(text), kept) << text;
  }
}

// The address goes into the firewall rules: only an IPv4 address and a usable port are taken; anything
// else is ignored and logged, and the rest of the state stays good.
TEST_F(KeptStateText, AServerListAddressThatIsNotAnAddressAndAPortIsIgnoredAlone) {
  const struct {
    nlohmann::json reached;
    std::string logged;  // empty: nothing
  } cases[] = {
      {nullptr, ""},
      {{{"ip", "198.18.0.3"}, {"port", 65535}}, ""},
      {{{"ip", "0.0.0.0/0"}, {"port", 443}}, "not an IPv4 address and a port"},
      {{{"ip", "198.18.0.3 } accept"}, {"port", 443}}, "not an IPv4 address and a port"},
      {{{"ip", "api.quillmar.example"}, {"port", 443}}, "not an IPv4 address and a port"},
      {{{"ip", "fd00:77::2"}, {"port", 443}}, "not an IPv4 address and a port"},
      {{{"ip", "198.18.0.3"}, {"port", "443"}}, "not an IPv4 address and a port"},
      {{{"ip", "198.18.0.3"}, {"port", 443.5}}, "not an IPv4 address and a port"},
      {{{"ip", "198.18.0.3"}}, "not an IPv4 address and a port"},
      {{{"ip", "198.18.0.3"}, {"port", 0}}, "port 0 out of range"},
      {{{"ip", "198.18.0.3"}, {"port", 65536}}, "port 65536 out of range"},
      {{{"ip", "198.18.0.3"}, {"port", -443}}, "port -443 out of range"},
      {{{"ip", "198.18.0.3"}, {"port", 18446744073709551615u}}, "port -1 out of range"},
      {"198.18.0.3:443", "not an IPv4 address and a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reached.dump());
    nlohmann::json document = nlohmann::json::parse(renderKeptState(wantingUnderTheKillswitch()));
    document["reached"] = c.reached;
    const test::LogCapture log;
    const KeptState read = readBack(document.dump());
    KeptState expected = wantingUnderTheKillswitch();
    expected.reached = c.logged.empty() && !c.reached.is_null()
                           ? std::optional<Endpoint>(Endpoint{"198.18.0.3", 65535})
                           : std::nullopt;
    EXPECT_EQ(read, expected);
    if (c.logged.empty())
      EXPECT_EQ(log.text(), "");
    else
      EXPECT_NE(log.text().find("kept state " + path + ": the server list's address is ignored: " + c.logged),
                std::string::npos)
          << log.text();
  }
}

}  // namespace
}  // namespace quillmar
