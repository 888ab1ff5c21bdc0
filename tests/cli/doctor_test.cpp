/*
 * Runs the doctor command in-process against a scratch installation and a fake helper, and
 * compares its report line by line. A test builds an Installed, spoils some part of it, passes the
 * resulting Installation to doctorOf and checks the exit status and the lines. Checks print in a
 * fixed order: helper, engine, engine version, support directory, run directory, firewall, tun
 * device, service, build, lockdown, then the summary, so tests pick lines by index. A FakeDaemon
 * answers as many connections as it was given replies, so a new run of doctor gets a new one.
 */
#include "cli/doctor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ctl.hpp"
#include "fake_daemon.hpp"
#include "installed.hpp"
#include "support/support.hpp"

namespace quillmar::cli {
namespace {

namespace fs = std::filesystem;
using test::FakeDaemon;
using test::Installed;
using test::STATUS;

// What one run left behind: the status runCtl returned and its standard output split at line
// feeds, without them.
struct Outcome {
  int status;
  std::vector<std::string> lines;
};

// Calls runCtl with string streams for output and error. Nothing may appear on the error stream
// even when checks fail: a failed check is part of the report, and shows in the exit status.
Outcome doctorOf(const Installation& installation, bool json = false) {
  std::ostringstream out, err;
  // A named string, because argv holds only a pointer into it, which must stay valid until runCtl
  // returns.
  const std::string port = std::to_string(installation.port);
  const char* argv[] = {"quillmarctl", "doctor", "--port", port.c_str(), "--json"};
  // The count decides whether --json is seen: 4 stops just before it, 5 takes it in.
  const int status = runCtl(json ? 5 : 4, argv, installation, {out, err});
  EXPECT_EQ(err.str(), "");
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return {status, lines};
}

TEST(Doctor, AGoodInstallationPassesEveryCheck) {
  const Installed installed;
  // One reply is enough here: STATUS has the kill switch off, so doctor reports lockdown as off
  // without asking a second question.
  FakeDaemon daemon({STATUS});
  const std::string base = installed.base.string();
  const Outcome r = doctorOf(installed.installation(daemon.port()));
  EXPECT_EQ(r.status, exitOk);
  // Ten checks and the summary. The firewall line is just the tool's path here; with pfConf set,
  // as in the last test, it also names the configuration.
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
      "ok    lockdown: off",
      "all 10 checks passed",
  };
  EXPECT_EQ(r.lines, expected);
}

TEST(Doctor, EachFaultOfABrokenInstallationFailsItsCheckWithTheFix) {
  const Installed installed;
  // Group write on the support directory breaks two checks at once: the directory's own mode, and
  // the engine's, because whoever can write the directory could replace the engine in it.
  fs::permissions(installed.base, fs::perms(0775));
  fs::permissions(installed.base / "run", fs::perms(0755));
  // The word printed here is quoted back in the service line.
  test::writeScript(installed.dir.path() / "systemctl", "echo disabled; exit 1");
  // A port nothing listens on, so the helper check fails at connecting and there is no reply to
  // read a lockdown state from.
  Installation broken = installed.installation(test::freePort());
  broken.firewallTool = "/nonexistent/nft";
  broken.tunDevice = "/nonexistent/tun";
  broken.placeholders = true;
  const std::string base = installed.base.string();
  const Outcome r = doctorOf(broken);
  EXPECT_EQ(r.status, exitRefused);
  // Eight checks ran and eight failed. The engine version is skipped and counted apart, and
  // lockdown has no line at all when the helper does not answer, so the report has nine check
  // lines and the summary.
  const std::vector<std::string> expected{
      "FAIL  helper: nothing answers on 127.0.0.1:" + std::to_string(broken.port) +
          "; start it: " + startCommand(),
      "FAIL  engine: " + base +
          " is writable by group or others; the helper refuses to run it: make it and "
          "every directory above it root's and writable by nobody else",
      "SKIP  engine version: not run, as the engine did not pass the check above",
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
      "8 of 8 checks did not pass; not run: engine version",
  };
  EXPECT_EQ(r.lines, expected);
}

// The engine's fault is one failed check, with the fix that works on Linux and macOS alike (macOS
// has no group named root); the version check that depends on it does not run.
// Asked only when the kill switch is on, which lockdown puts on.
TEST(Doctor, LockdownIsReportedAsTheHelperSaysIt) {
  const Installed installed;
  // The first reply has the kill switch on, which makes doctor ask about lockdown over a second
  // connection; the second exchange answers that.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{
      {{R"({"ok":true,"connected":false,"blocked":true,"killswitch":true,"version":"1.0.3"})"
        "\n"}},
      {{R"({"ok":true,"on":true})"
        "\n"}}});
  const Outcome r = doctorOf(installed.installation(daemon.port()));
  EXPECT_EQ(r.status, exitOk);
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // number.
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 2],
            "ok    lockdown: on: traffic is blocked whenever no connection is up (quillmarctl lockdown off "
            "lifts it)");
  // Both requests, joined in the order they arrived. This pins that status is asked first and that
  // the lockdown question carries no "on", so it reads the state without changing it.
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"status\"}\n{\"cmd\":\"lockdown\"}\n");
}

TEST(Doctor, AMissingEngineIsOneFailedCheck) {
  const Installed installed;
  fs::remove(installed.base / "sing-box");
  FakeDaemon daemon({STATUS});
  const std::string engine = installed.base.string() + "/sing-box";
  const Outcome r = doctorOf(installed.installation(daemon.port()));
  EXPECT_EQ(r.status, exitRefused);
  // A skipped check still has its line, so there are ten checks and the summary as in a good
  // installation.
  ASSERT_EQ(r.lines.size(), 11u);
  EXPECT_EQ(r.lines[1],
            "FAIL  engine: " + engine +
                ": No such file or directory; install sing-box 1.12.0 or later there: sudo install -o "
                "root -g 0 -m 755 /path/to/sing-box " +
                engine);
  EXPECT_EQ(r.lines[2], "SKIP  engine version: not run, as the engine did not pass the check above");
  // Skipped checks are left out of the total: 10 checks less 1 not run makes 9, of which the
  // engine failed.
  EXPECT_EQ(r.lines.back(), "1 of 9 checks did not pass; not run: engine version");
}

TEST(Doctor, JsonHoldsEveryCheckWithItsStateAndTheCountsAndKeepsTheExitStatus) {
  const Installed installed;
  fs::remove(installed.base / "sing-box");
  FakeDaemon daemon({STATUS});
  const Outcome r = doctorOf(installed.installation(daemon.port()), true);
  EXPECT_EQ(r.status, exitRefused);
  // The whole report is one line, so a reader can take it with a single getline.
  ASSERT_EQ(r.lines.size(), 1u);
  const nlohmann::json report = nlohmann::json::parse(r.lines[0]);
  ASSERT_EQ(report["checks"].size(), 10u);
  EXPECT_EQ(report["checks"][0]["check"], "helper");
  EXPECT_EQ(report["checks"][0]["state"], "ok");
  EXPECT_EQ(report["checks"][1]["state"], "failed");
  // The detail is the same text that follows "engine version: " in the plain report.
  EXPECT_EQ(report["checks"][2],
            (nlohmann::json{{"check", "engine version"},
                            {"state", "not run"},
                            {"detail", "not run, as the engine did not pass the check above"}}));
  // Here 9 is the ten checks less the one not run, and 8 is those less the failed engine.
  EXPECT_EQ(report["ran"], 9);
  EXPECT_EQ(report["passed"], 8);

  // A second installation and daemon, as the first engine is gone and the first daemon has given
  // its only reply.
  const Installed good;
  FakeDaemon again({STATUS});
  const Outcome passed = doctorOf(good.installation(again.port()), true);
  EXPECT_EQ(passed.status, exitOk);
  EXPECT_EQ(nlohmann::json::parse(passed.lines.at(0))["passed"], 10);
}

// The helper's configuration asks for the gVisor stack, which only builds tagged with_gvisor have.
TEST(Doctor, AnEngineBuiltWithoutGvisorFails) {
  // The % marks where each case puts what the engine reported about its tags.
  const std::string without =
      " was built without with_gvisor (%), and the helper's configuration needs the gVisor stack; install an "
      "official release build of sing-box, or one built with -tags with_gvisor";
  // Puts the found text in place of the %. For "Tags: with_quic" the line reads "... built without
  // with_gvisor (Tags: with_quic), and the helper's ...".
  const auto failing = [&](const std::string& found) {
    std::string line = "FAIL  engine version: sing-box version 1.12.0" + without;
    return line.replace(line.find('%'), 1, found);
  };
  // The tag has to match a whole entry of the comma-separated list, in any place: with_gvisor_lite
  // does not count. An empty list is quoted as it is, while output with no Tags line gets its own
  // wording.
  const struct {
    std::string tags;
    std::string line;
  } cases[] = {
      {"Tags: with_gvisor,with_quic,with_dhcp", "ok    engine version: sing-box version 1.12.0"},
      {"Tags: with_quic,with_gvisor", "ok    engine version: sing-box version 1.12.0"},
      {"Tags: with_quic", failing("Tags: with_quic")},
      {"Tags: with_gvisor_lite,with_quic", failing("Tags: with_gvisor_lite,with_quic")},
      {"Tags: ", failing("Tags: ")},
      {"Revision: 0123abc", failing("it reports no Tags")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    const Installed installed("1.12.0", c.tags);
    FakeDaemon daemon({STATUS});
    const Outcome r = doctorOf(installed.installation(daemon.port()));
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], c.line);
  }
}

TEST(Doctor, AnEngineOlderThanOneTwelveOrWithoutAVersionFails) {
  // The version is compared from the major number down, so 2.0.1 passes although its minor number
  // is below 12. A pre-release suffix is not held against it: 1.12.0-beta.1 passes as 1.12.0.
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
    FakeDaemon daemon({STATUS});
    const Outcome r = doctorOf(installed.installation(daemon.port()));
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], c.line);
  }
  const Installed unversioned;
  // Replaces the engine with one that prints no version and fails; its output is quoted in the
  // line so the user can see what was run.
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
    // The same file is rewritten for each case, so it has to be written before doctorOf reads it.
    test::writeFile(conf, c.text);
    EXPECT_EQ(doctorOf(pf).lines[5], c.line);
  }
}

}  // namespace
}  // namespace quillmar::cli
