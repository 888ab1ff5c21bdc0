/*
 * Runs quillmarctl's bugreport and checks the exit status, both output streams and the text of the
 * report file. Most tests call runCtl in this process with a prepared installation and a fake
 * daemon on a loopback port; the last one starts the executable under another uid. The class that
 * replaces secrets is also tested directly, since the report depends on it for what must not
 * appear. A fake daemon gives its replies in the order of the requests, so the lists of exchanges
 * must follow the order in which the command asks. Tests that need root to read or to change user
 * skip themselves otherwise.
 */
#include "cli/bugreport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ctl.hpp"
#include "core/tool.hpp"
#include "fake_daemon.hpp"
#include "installed.hpp"
#include "support/support.hpp"

namespace quillmar::cli {
namespace {

namespace fs = std::filesystem;
using test::FakeDaemon;

// What one run left behind: the exit status and the two streams kept apart, so that a test can
// require one of them to be empty.
struct Made {
  int status;
  std::string out, err;
};

// Runs bugreport in this process. The port comes from the installation and is also passed as
// --port, so both name the same fake daemon or the same unused port.
Made bugreportOf(const Installation& installation, const std::string& file) {
  std::ostringstream out, err;
  const std::string port = std::to_string(installation.port);
  // The array holds bare pointers into `file` and `port`, so both strings have to outlive the
  // runCtl call; a temporary from to_string here would dangle.
  const char* argv[] = {"quillmarctl", "bugreport", file.c_str(), "--port", port.c_str()};
  const int status = runCtl(5, argv, installation, {out, err});
  return {status, out.str(), err.str()};
}

// The permission bits of `p` itself: lstat does not follow a link, so a link in the report's place
// would show its own mode. The mask drops the file type and keeps the setuid, setgid and sticky
// bits. A path that cannot be examined gives -1, which equals no mode.
int modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Redaction, ReplacesOnlyWhatStandsAloneAndThePortOnlyBesideTheHost) {
  Redaction r;
  // Two hosts share one port, as when a log gives the host's name and the packet filter its
  // address; both end up under the same replacement.
  r.addProxy("proxy.example", "1080");
  r.addProxy("203.0.113.7", "1080");
  r.add("alice", "<proxy user>");
  // The password has a colon inside, the same character that separates it from the user name in
  // the socks5 case, so it must be matched whole rather than split there.
  r.add("s3cr:et", "<proxy password>");
  r.add("x", "<one character>");  // too short to be looked for
  const struct {
    std::string text, redacted;
  } cases[] = {
      {"connected de-fra via proxy.example:1080", "connected de-fra via <proxy host>:<proxy port>"},
      {"ip daddr 203.0.113.7 tcp dport 1080 accept", "ip daddr <proxy host> tcp dport <proxy port> accept"},
      {"203.0.113.70 and 1203.0.113.7 and 10800", "203.0.113.70 and 1203.0.113.7 and 10800"},
      {"listening on 127.0.0.1:1080", "listening on 127.0.0.1:1080"},  // no proxy host on the line
      {"socks5://alice:s3cr:et@proxy.example", "socks5://<proxy user>:<proxy password>@<proxy host>"},
      {"malice and alice2 stay", "malice and alice2 stay"},
      {R"({"cmd":"connect","iid":"my-install_1","loc":"x"})",
       R"({"cmd":"connect","iid":"<installation id>","loc":"x"})"},
      {"GET /api/servers?iid=my-install_1&src=exe&ft=1",
       "GET /api/servers?iid=<installation id>&src=exe&ft=1"},
      {"first\n\nproxy.example:1080\nlast 1080", "first\n\n<proxy host>:<proxy port>\nlast 1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.apply(c.text), c.redacted) << c.text;
  // The installation id is listed although no add named it: it is recognised by the iid member or
  // query parameter around it. The one-character value is absent. The port comes last, after the
  // user, so the order is not alphabetical.
  EXPECT_EQ(r.standIns(), (std::vector<std::string>{"<installation id>", "<proxy host>", "<proxy password>",
                                                    "<proxy user>", "<proxy port>"}));

  // A second, empty Redaction shows that hosts can be learnt from log text alone: from "via
  // HOST:PORT" and from the line on a host without an IPv4 address.
  Redaction learnt;
  learnt.learnFrom(
      "2027-01-02T10:00:00Z connected nl-ams via 198.51.100.4:1081\n"
      "2027-01-02T10:00:09Z location unavailable: proxy.test has no IPv4 address\n");
  // The learnt port is replaced without a colon before it, because a learnt host stands on the
  // same line.
  EXPECT_EQ(learnt.apply("198.51.100.4 1081 proxy.test"), "<proxy host> <proxy port> <proxy host>");
}

// As root: the configuration names the proxy's address and credentials, which appear nowhere in
// the report; the helper's log names the host, which the report replaces too.
TEST(Bugreport, HoldsEverySectionWithTheSecretsReplacedInANewFileOfMode600) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the configuration";
  const test::Installed installed;
  // The configuration gives the proxy as an address, while the helper's log further down gives it
  // as proxy.example. The report has to lose both, although this file holds just one of them.
  test::writeFile(installed.base / "run" / "cfg.json",
                  R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"socks","tag":"proxy",)"
                  R"("server":"203.0.113.7","server_port":1080,"username":"alice","password":"s3cr:et"}]})");
  // A fake nft that prints a table with the proxy's address and port, so the packet filter section
  // has something to replace without touching the machine's own rules.
  test::writeScript(
      installed.dir.path() / "nft",
      "echo 'table inet quillmar {'; echo '  ip daddr 203.0.113.7 tcp dport 1080 accept'; echo '}'");
  // The status branch echoes its own arguments, which lets the report show how systemctl was
  // called: the expected text below begins with "status --no-pager --full".
  test::writeScript(
      installed.dir.path() / "systemctl",
      "case $1 in is-enabled) echo enabled ;; status) echo \"$*\"; echo 'Active: active (running)'; "
      "echo 'helper[7]: connected de-fra via proxy.example:1080' ;; esac");
  const std::string connected =
      R"({"ok":true,"connected":true,"since":1767000000,"loc":"de-fra","blocked":false,"killswitch":true,"version":"1.0.3"})";
  const std::string logs =
      R"({"ok":true,"tun":"tun7","sb":"\u001b[36mINFO\u001b[0m socks alice:s3cr:et@203.0.113.7:1080 iid=my_iid",)"
      R"("helper":"2027-01-02T10:00:00Z connected de-fra via proxy.example:1080\n2027-01-02T10:00:01Z not permitted: logs from uid 1000"})";
  // Three replies for three requests: status twice, then logs. Another order would pair a request
  // with the wrong reply; the request check below pins it.
  FakeDaemon daemon(
      std::vector<FakeDaemon::Exchange>{{{connected + "\n"}}, {{test::STATUS}}, {{logs + "\n"}}});
  // With a umask of 0 the mode asked for at creation arrives unreduced, so the 0600 checked below
  // is the command's own and not a gift of the caller's umask. The umask belongs to the whole
  // process and is put back right after the run.
  const mode_t umask = ::umask(0);
  const fs::path file = installed.dir.path() / "report.txt";
  const Made made = bugreportOf(installed.installation(daemon.port()), file.string());
  ::umask(umask);

  EXPECT_EQ(made.status, exitOk) << made.err;
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(daemon.request(), "{\"cmd\":\"status\"}\n{\"cmd\":\"status\"}\n{\"cmd\":\"logs\"}\n");
  const std::string report = test::readFile(file);
  // The port is looked for in the two forms that the sources above give it, ":1080" and "port
  // 1080"; the escape byte catches colour codes left from the engine's log.
  for (const char* secret :
       {"203.0.113.7", "proxy.example", "alice", "s3cr:et", "my_iid", ":1080", "port 1080", "\x1b"})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in\n" << report;
  // Each part is searched for separately, so this proves presence and not the order of the
  // sections. The leading line feed in a heading's text pins it to the start of a line.
  for (const std::string& part : std::vector<std::string>{
           "Quillmar problem report, made ", " by quillmarctl 1.0.3 as root\n",
           "Stand-ins for what a report must not carry: <installation id> <proxy host> <proxy password> "
           "<proxy "
           "user> <proxy port>\n",
           "Left out:\n- the helper's configuration (cfg.json), which holds the proxy's credentials\n",
           "\n=== status\nconnected to de-fra since ", "kill switch on\n{\"blocked\":false,",
           "\n=== versions\nquillmarctl 1.0.3\nquillmar-helper 1.0.3\nengine: sing-box version "
           "1.12.0\nsystem: ",
           "\n=== doctor\nok    helper: version 1.0.3 answers on 127.0.0.1:",
           "ok    build: the endpoint and the key are not placeholders\n", "\n=== tun interface\ntun7\n",
           "\n=== engine log (its last 40 lines)\nINFO socks <proxy user>:<proxy password>@<proxy "
           "host>:<proxy "
           "port> "
           "iid=<installation id>\n",
           "\n=== helper log (its last 40 lines)\n2027-01-02T10:00:00Z connected de-fra via <proxy "
           "host>:<proxy "
           "port>\n2027-01-02T10:00:01Z not permitted: logs from uid 1000\n",
           "\n=== service: systemctl status quillmar-helper\nstatus --no-pager --full "
           "quillmar-helper.service\n"
           "Active: active (running)\nhelper[7]: connected de-fra via <proxy host>:<proxy port>\n",
           "\n=== packet filter: " + (installed.dir.path() / "nft").string() +
               " list table inet quillmar\ntable inet quillmar {\n  ip daddr <proxy host> tcp dport <proxy "
               "port> "
               "accept\n}\n"})
    EXPECT_NE(report.find(part), std::string::npos) << part << " not in\n" << report;
  // The byte count is compared with the size of the file as read back, so the summary has to match
  // what reached the disk.
  EXPECT_EQ(made.out, "wrote " + file.string() + " (" + std::to_string(report.size()) +
                          " bytes, mode 600, owned by root)\nreplaced by stand-ins: <installation id> <proxy "
                          "host> <proxy password> <proxy user> <proxy port>\nleft out:\n- the helper's "
                          "configuration (cfg.json), which holds the proxy's credentials\n");
}

// With the helper down, root reads the logs itself; an engine that gave no version is unknown,
// and doctor's part says why.
TEST(Bugreport, WithTheHelperDownReadsTheLogsItselfAndLeavesTheEngineUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the logs";
  const test::Installed installed;
  // Without the engine's file its version cannot be asked, so the report must say unknown and
  // point to doctor, whose own section gives the reason.
  fs::remove(installed.base / "sing-box");
  test::writeFile(installed.base / "run" / "helper.log",
                  "2027-01-02T10:00:00Z connected de-fra via 203.0.113.7:1080\n");
  const fs::path file = installed.dir.path() / "report.txt";
  // A port with no listener plays the helper that is down; the report is still written and the
  // exit status is still success.
  const std::uint16_t port = test::freePort();
  const Made made = bugreportOf(installed.installation(port), file.string());
  EXPECT_EQ(made.status, exitOk) << made.err;
  const std::string report = test::readFile(file);
  for (const std::string& part : std::vector<std::string>{
           "\n=== status\nthe helper on 127.0.0.1:" + std::to_string(port) + " did not answer\n",
           "\nquillmar-helper not running\nengine: unknown (see doctor)\n",
           "\nSKIP  engine version: not run, as the engine did not pass the check above\n",
           "\n=== tun interface\nunknown: the helper did not give its logs\n",
           "\n=== helper log (its last 40 lines, read from " + (installed.base / "run").string() +
               "/helper.log)\n2027-01-02T10:00:00Z connected de-fra via <proxy host>:<proxy port>\n"})
    EXPECT_NE(report.find(part), std::string::npos) << part << " not in\n" << report;
}

// Whoever may write where the report goes may have put a link or a file there first: the report
// goes only into a file it creates.
TEST(Bugreport, RefusesALinkOrAFileInItsPlaceAndLeavesThemAlone) {
  const test::Installed installed;
  const fs::path target = installed.dir.path() / "target";
  test::writeFile(target, "kept");
  const fs::path link = installed.dir.path() / "link";
  const fs::path dangling = installed.dir.path() / "dangling";
  // One link leads to a file that exists and one to nothing. The dangling one matters because a
  // check that follows links would call the place free, and opening it for creation would then
  // make the file "missing".
  fs::create_symlink(target, link);
  fs::create_symlink(installed.dir.path() / "missing", dangling);
  for (const fs::path& planted : {link, dangling, target}) {
    SCOPED_TRACE(planted);
    const Made made = bugreportOf(installed.installation(test::freePort()), planted.string());
    EXPECT_EQ(made.status, exitRefused);
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "quillmarctl: the report was not written: " + planted.string() +
                            " exists; a report is written only to a new file: name another\n");
  }
  // Neither the target of the link nor the place the dangling link points to may have changed: the
  // refusals must come before anything is written through them.
  EXPECT_EQ(test::readFile(target), "kept");
  EXPECT_FALSE(fs::exists(installed.dir.path() / "missing"));
  // A directory that does not exist is a refusal too, with the system's own error text in place of
  // the advice to name another file.
  const Made nowhere = bugreportOf(installed.installation(test::freePort()), "/nonexistent/report.txt");
  EXPECT_EQ(nowhere.status, exitRefused);
  EXPECT_EQ(nowhere.err,
            "quillmarctl: the report was not written: /nonexistent/report.txt: No such file or "
            "directory\n");
}

// Another user than root cannot list the packet filter or read the credentials: the report says so.
TEST(Bugreport, AsAnotherUserSaysWhatOnlyRootCouldAdd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  test::TempDir dir;
  // The temporary directory belongs to root, so it is opened to everyone; otherwise uid 65534
  // could not create its report there and the run would fail for the wrong reason.
  fs::permissions(dir.path(), fs::perms(0777));
  const std::string file = (dir.path() / "report.txt").string();
  // The third reply refuses the logs, as the helper does for a user who is not permitted to read
  // them. The report must go on without them and give the reason.
  FakeDaemon daemon(std::vector<FakeDaemon::Exchange>{{{test::STATUS}},
                                                      {{test::STATUS}},
                                                      {{R"({"ok":false,"error":"not permitted"})"
                                                        "\n"}}});
  // A separate process is needed because the user is changed for the command alone, while the fake
  // daemon keeps running as root here. setpriv drops uid, gid and the supplementary groups before
  // it starts quillmarctl.
  const auto ran =
      runTool(SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", QUILLMARCTL, "bugreport",
                        file, "--port", std::to_string(daemon.port()), "--insecure-any-daemon"});
  // An assertion that ends the test, since the lines below dereference `ran`.
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, exitOk) << ran->output;
  const std::string report = test::readFile(file);
  for (const char* part :
       {" as uid 65534\n",
        "Not searched for: the proxy's user name and password, and the address its host name resolved to, "
        "which only root can read: the helper logs neither, and the engine's log is as it came; sudo "
        "quillmarctl bugreport replaces them too\n",
        "- the logs: the helper refused its logs (not permitted), and only root reads them itself\n",
        "only root can list it; sudo quillmarctl bugreport adds it\n",
        "\n=== tun interface\nunknown: the helper refused its logs (not permitted)\n"})
    EXPECT_NE(report.find(part), std::string::npos) << part << " not in\n" << report;
  // The section is absent altogether rather than empty; the reason stands among the things left
  // out.
  EXPECT_EQ(report.find("=== packet filter"), std::string::npos) << report;
  // The summary on the terminal repeats the warning, so a user learns of it without opening the
  // file.
  EXPECT_NE(ran->output.find("not searched for: the proxy's user name and password"), std::string::npos)
      << ran->output;
}

}  // namespace
}  // namespace quillmar::cli
