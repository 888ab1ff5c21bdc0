// pf's enable references, with a stand-in pfctl that keeps pf's state on disk as xnu keeps it
// (support/pf_kernel.hpp): a freed reference number is handed out again.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "firewall/firewall.hpp"
#include "support/pf_kernel.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

class PfReference : public ::testing::Test {
 protected:
  PfReference() : settings(settingsFor((dir.path() / "base").string())) {
    std::filesystem::create_directories(settings.run);
    settings.tools.pfctl = test::installPfKernel(dir.path());
    settings.firewall = FirewallKind::pf;
  }

  bool enabled() { return kernel.enabled(); }
  int references() { return kernel.references(); }
  void pfctl(const std::string& args) { kernel.other(args); }
  std::unique_ptr<firewall::Backend> pf() { return firewall::makeBackend(settings, runTool); }
  // pf has run for a while, from another program's reference that is given back at once.
  void pfRunsSinceLongAgo() {
    pfctl("-E");
    test::writeFile(dir.path() / "pf" / "enabled", std::to_string(std::time(nullptr) - 100) + "\n");
  }
  // The rules of a connection with the kill switch on.
  const firewall::Rules connectedWithKillSwitch{
      .killswitch = true, .tun = "", .serverIP = "203.0.113.7", .lan = false, .serverList = {}};

  test::TempDir dir;
  Settings settings;
  test::PfKernel kernel{dir.path() / "pf"};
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

  pfctl("-d");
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

// After another program's pfctl -d, the next -E may hand the helper the number it held: that is
// its new reference, not one to give back.
TEST_F(PfReference, ANumberThatComesBackToTheHelperIsItsOneLiveReference) {
  const std::unique_ptr<firewall::Backend> helper = pf();
  ASSERT_TRUE(helper->load(connectedWithKillSwitch));
  pfctl("-d");
  EXPECT_TRUE(helper->load(connectedWithKillSwitch));
  EXPECT_TRUE(enabled());
  EXPECT_EQ(references(), 1);
  EXPECT_TRUE(helper->remove());
  EXPECT_FALSE(enabled());
}

// A number the helper held names another program's reference once pf has stopped and that
// program took it: neither a load nor a removal, nor the next run of the helper, gives it back.
TEST_F(PfReference, ANumberAnotherProgramGotAfterAStopIsNeverGivenBack) {
  for (const bool nextRun : {false, true}) {
    SCOPED_TRACE(nextRun ? "the next run of the helper" : "the same run");
    pfRunsSinceLongAgo();
    std::unique_ptr<firewall::Backend> helper = pf();
    ASSERT_TRUE(helper->load(connectedWithKillSwitch));
    pfctl("-d");
    pfctl("-E");  // gets the helper's number back, in a run of pf that starts now
    if (nextRun) {
      helper.reset();  // killed with its rules loaded
      helper = pf();
    } else {
      ASSERT_TRUE(helper->load(connectedWithKillSwitch));
      EXPECT_EQ(references(), 1);
    }
    EXPECT_TRUE(helper->remove());
    EXPECT_EQ(references(), 0);
    EXPECT_EQ(kernel.references("other"), 1);
    EXPECT_TRUE(enabled()) << "the other program's reference keeps pf running";
    pfctl("-d");
  }
}

}  // namespace
}  // namespace quillmar
