/*
 * Runs "quillmarctl doctor" inside the test process against a scratch installation and compares
 * the printed report line by line. Each test builds an Installed, derives an Installation from it
 * for a given port, alters the fields or files under test and hands the result to doctorOf, which
 * returns the exit status and the lines. Where the helper should answer, a FakeDaemon supplies the
 * status reply on that port. The report's order is part of what is tested: some tests pick a check
 * by its index.
 */
#include "cli/doctor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ctl.hpp"
#include "fake_daemon.hpp"
#include "support/support.hpp"

namespace quillmar::cli {
namespace {

namespace fs = std::filesystem;
using test::FakeDaemon;

// The version here is the one the helper line of the report repeats; the line feed after the JSON
// ends the reply.
const std::string STATUS =
    R"({"ok":true,"connected":false,"since":0,"loc":"","blocked":false,"killswitch":false,"version":"1.0.3"})"
    "\n";

// An installation in a scratch directory, as the package leaves it: the support directory with a
// stand-in engine of the given version and the run directory, root's; an nft and a systemctl that
// says the service is enabled.
struct Installed {
  // The modes are set explicitly because create_directory's result depends on the umask, while the
  // report prints exact modes such as 755 and 700.
  explicit Installed(const std::string& engineVersion = "1.12.0") {
    fs::create_directory(base);
    fs::permissions(base, fs::perms(0755));
    fs::create_directory(base / "run");
    fs::permissions(base / "run", fs::perms(0700));
    // Prints two lines whatever its arguments; only the first appears in the report's engine
    // version line.
    test::writeScript(base / "sing-box",
                      "echo 'sing-box version " + engineVersion + "'; echo 'Tags: with_gvisor'");
    test::writeScript(dir.path() / "nft", "exit 0");
    test::writeScript(dir.path() / "systemctl", "echo enabled");
  }

  // The values are positional, so their order must follow the fields of Installation. /dev/null
  // serves as the tun device because it exists without the tun module being loaded.
  Installation installation(std::uint16_t port) const {
    return {port, base.string(), (dir.path() / "nft").string(),
            "",   "/dev/null",   (dir.path() / "systemctl").string(),
            false};
  }

  // Must stay declared before base, whose initializer reads it: members are initialized in
  // declaration order.
  test::TempDir dir;
  fs::path base = dir.path() / "opt";
};

struct Outcome {
  int status;
  std::vector<std::string> lines;
};

// Goes through runCtl, so argument parsing is exercised too, and expects nothing on the error
// stream even when checks fail. The lines come back without their line feeds, and the final one
// adds no empty element.
Outcome doctorOf(const Installation& installation) {
  std::ostringstream out, err;
  const std::string port = std::to_string(installation.port);
  const char* argv[] = {"quillmarctl", "doctor", "--port", port.c_str()};
  const int status = runCtl(4, argv, installation, {out, err});
  EXPECT_EQ(err.str(), "");
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return {status, lines};
}

TEST(Doctor, AGoodInstallationPassesEveryCheck) {
  const Installed installed;
  FakeDaemon daemon({STATUS});
  const std::string base = installed.base.string();
  const Outcome r = doctorOf(installed.installation(daemon.port()));
  EXPECT_EQ(r.status, exitOk);
  // Nine checks and a summary, compared whole, so an added, dropped or reordered check fails here.
  const std::vector<std::string> expected{
      "ok    helper: version 1.0.3 answers on 127.0.0.1:" + std::to_string(daemon.port()) + " and is root's",
      "ok    engine: " + base + "/sing-box is root's, writable by nobody else",
      "ok    engine version: sing-box version 1.12.0",
      "ok    support directory: " + base + " is root's, mode 755",
      "ok    run directory: " + base + "/run is root's, mode 700",
      "ok    firewall: " + (installed.dir.path() / "nft").string(),
      "ok    tun device: /dev/null",
      "ok    service: quillmar-helper is enabled",
      "ok    build: the endpoint and the key are not placeholders",
      "all 9 checks passed",
  };
  EXPECT_EQ(r.lines, expected);
}

TEST(Doctor, EachFaultOfABrokenInstallationFailsItsCheckWithTheFix) {
  const Installed installed;
  // Group write on this one directory shows up in three lines: the support directory's own, the
  // engine's, since the engine lies in it, and the engine version's, which is not run once the
  // engine check has failed.
  fs::permissions(installed.base, fs::perms(0775));
  fs::permissions(installed.base / "run", fs::perms(0755));
  test::writeScript(installed.dir.path() / "systemctl", "echo disabled; exit 1");
  // No FakeDaemon is started on this port, so the helper check finds nobody answering.
  Installation broken = installed.installation(test::freePort());
  broken.firewallTool = "/nonexistent/nft";
  broken.tunDevice = "/nonexistent/tun";
  broken.placeholders = true;
  const std::string base = installed.base.string();
  const Outcome r = doctorOf(broken);
  EXPECT_EQ(r.status, exitRefused);
  const std::vector<std::string> expected{
      "FAIL  helper: nothing answers on 127.0.0.1:" + std::to_string(broken.port) +
          "; start it: " + startCommand(),
      "FAIL  engine: " + base +
          " is writable by group or others; the helper refuses to run it: make it and "
          "every directory above it root's and writable by nobody else",
      "FAIL  engine version: not run, as the engine did not pass the check above",
      "FAIL  support directory: " + base + " has mode 775; sudo chown root " + base + " && sudo chmod 755 " +
          base,
      "FAIL  run directory: " + base + "/run has mode 755; sudo chown root " + base +
          "/run && sudo chmod 700 " + base + "/run",
      "FAIL  firewall: no /nonexistent/nft; install it: sudo apt-get install nftables",
      "FAIL  tun device: no /nonexistent/tun; load the tun module: sudo modprobe tun",
      "FAIL  service: quillmar-helper is not enabled (\"disabled\"); sudo systemctl enable --now "
      "quillmar-helper",
      "FAIL  build: the server-list endpoint or the credential key is a placeholder, so no connect can "
      "succeed; "
      "install a build configured with the real -DQUILLMAR_API and -DQUILLMAR_OBF_KEY",
      "9 of 9 checks did not pass",
  };
  EXPECT_EQ(r.lines, expected);
}

TEST(Doctor, AnEngineOlderThanOneTwelveOrWithoutAVersionFails) {
  // The parts compare as numbers from the left: 1.11.15 fails because 11 is below 12, whatever the
  // 15, and 2.0.1 passes on its major number although its minor is 0. A pre-release suffix does
  // not count against 1.12.0.
  const struct {
    std::string version;
    std::string line;
  } cases[] = {
      {"1.11.15",
       "FAIL  engine version: sing-box version 1.11.15: the helper needs sing-box 1.12.0 or later"},
      {"1.12.0-beta.1", "ok    engine version: sing-box version 1.12.0-beta.1"},
      {"2.0.1", "ok    engine version: sing-box version 2.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const Installed installed(c.version);
    // A new daemon for each case, as one built from a single reply serves only one connection.
    FakeDaemon daemon({STATUS});
    const Outcome r = doctorOf(installed.installation(daemon.port()));
    // ASSERT rather than EXPECT, so a short report ends the test before index 2 is read out of
    // range.
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], c.line);
  }
  const Installed unversioned;
  // Replaces only the engine script, so the rest of the installation stays good; the report quotes
  // the script's output, "usage".
  test::writeScript(unversioned.base / "sing-box", "echo usage; exit 1");
  FakeDaemon daemon({STATUS});
  const Outcome r = doctorOf(unversioned.installation(daemon.port()));
  EXPECT_EQ(r.status, exitRefused);
  EXPECT_EQ(r.lines[2],
            "FAIL  engine version: " + unversioned.base.string() +
                "/sing-box version does not report a version (\"usage\"); install sing-box 1.12.0 or later");
}

// On macOS pf evaluates the helper's anchor only where /etc/pf.conf names "com.apple/*".
TEST(Doctor, PfNeedsTheAnchorReferencedFromItsConfiguration) {
  const Installed installed;
  const std::string conf = (installed.dir.path() / "pf.conf").string();
  const std::string tool = (installed.dir.path() / "nft").string();
  // The second text still contains the wanted words twice, inside scrub-anchor and in a comment,
  // and neither may count. A plain substring search would wrongly accept it.
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n",
       "ok    firewall: " + tool + ", and " + conf + " references anchor \"com.apple/*\""},
      {"scrub-anchor \"com.apple/*\"\n# anchor \"com.apple/*\"\n",
       "FAIL  firewall: " + conf +
           " does not reference anchor \"com.apple/*\", which holds the helper's rules; restore the line "
           "anchor "
           "\"com.apple/*\" in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDaemon daemon({STATUS});
    Installation pf = installed.installation(daemon.port());
    pf.pfConf = conf;
    test::writeFile(conf, c.text);
    // Index 5 is the firewall line, after helper, engine, engine version, support directory and
    // run directory.
    EXPECT_EQ(doctorOf(pf).lines[5], c.line);
  }
}

}  // namespace
}  // namespace quillmar::cli
