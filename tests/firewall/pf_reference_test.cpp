// pf's enable references, with a stand-in pfctl that keeps pf's state on disk as the kernel keeps
// it: -E enables and hands out a new reference, -X gives one back (pf stops with the last), and
// anyone's -d stops pf and drops every reference at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "firewall/firewall.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

class PfReference : public ::testing::Test {
 protected:
  PfReference() : settings(settingsFor((dir.path() / "base").string())) {
    std::filesystem::create_directories(settings.run);
    const std::string state = (dir.path() / "pf").string();
    std::filesystem::create_directories(state);
    test::writeScript(dir.path() / "pfctl", "s='" + state + R"('
touch "$s/refs"
case "$1" in
  -E) n=$(cat "$s/next" 2>/dev/null || echo 7001); echo $((n + 1)) >"$s/next"
      echo "$n" >>"$s/refs"; touch "$s/enabled"; echo 'pf enabled'; echo "Token : $n" ;;
  -X) grep -qx "$2" "$s/refs" || { echo 'pfctl: DIOCSTOPREF: No such process'; exit 1; }
      grep -vx "$2" "$s/refs" >"$s/left"; mv "$s/left" "$s/refs"
      [ -s "$s/refs" ] || rm -f "$s/enabled" ;;
  -d) rm -f "$s/enabled"; : >"$s/refs"; echo 'pf disabled' ;;
  -s) if [ -e "$s/enabled" ]; then echo 'Status: Enabled'; else echo 'Status: Disabled'; fi ;;
esac
)");
    settings.tools.pfctl = (dir.path() / "pfctl").string();
    settings.firewall = FirewallKind::pf;
  }

  std::string pfctl(const std::string& arg) { return runTool(settings.tools.pfctl, {arg})->output; }
  bool enabled() { return pfctl("-s") == "Status: Enabled\n"; }
  int references() {
    std::istringstream refs(test::readFile(dir.path() / "pf" / "refs"));
    int n = 0;
    for (std::string line; std::getline(refs, line);) ++n;
    return n;
  }
  std::unique_ptr<firewall::Backend> pf() { return firewall::makeBackend(settings, runTool); }
  // The rules of a connection with the kill switch on.
  const firewall::Rules connectedWithKillSwitch{
      .killswitch = true, .tun = "", .serverIP = "203.0.113.7", .lan = false};

  test::TempDir dir;
  Settings settings;
};

TEST_F(PfReference, AnotherProgramsDisableAndAKilledHelperEndWithOneLiveReferenceWhileConnected) {
  {
    const std::unique_ptr<firewall::Backend> killed = pf();
    ASSERT_TRUE(killed->load(connectedWithKillSwitch));
  }  // gone without a removal, as a helper that was killed
  EXPECT_EQ(references(), 1) << "pf does not free it";

  const std::unique_ptr<firewall::Backend> helper = pf();
  helper->remove();  // as at start-up
  EXPECT_EQ(references(), 0) << "the next run gave it back";
  EXPECT_FALSE(enabled());

  ASSERT_TRUE(helper->load(connectedWithKillSwitch));
  EXPECT_TRUE(enabled());
  EXPECT_EQ(references(), 1);

  pfctl("-d");  // another program
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(helper->load(connectedWithKillSwitch));
  EXPECT_TRUE(enabled());
  EXPECT_EQ(references(), 1);
  EXPECT_TRUE(helper->load(connectedWithKillSwitch));
  EXPECT_EQ(references(), 1) << "each load gives back the reference before";

  EXPECT_TRUE(helper->remove());
  EXPECT_EQ(references(), 0);
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(std::filesystem::exists(settings.run + "/pf.token"));
}

}  // namespace
}  // namespace quillmar
