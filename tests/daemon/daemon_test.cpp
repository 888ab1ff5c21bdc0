#include "daemon/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <list>
#include <regex>
#include <sstream>

#include "core/fd.hpp"
#include "core/tool.hpp"
#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

struct Daemon : ::testing::Test {
  test::TempDir dir;
  nlohmann::json settings = test::testDaemonSettings(dir.path());
  std::string base = settings["base"];
};

TEST_F(Daemon, StartUpCreatesPrivateDirectoriesAndLogsItsVersion) {
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(modeOf(base), 0700);
  EXPECT_EQ(modeOf(base + "/run"), 0700);
  const std::string log = daemon.log();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ helper 1\.0\.3 starting\n)")))
      << log;
}

TEST_F(Daemon, ExistingRunDirectoryKeepsItsPermissions) {
  std::filesystem::create_directories(base + "/run");
  ::chmod(base.c_str(), 0755);
  ::chmod((base + "/run").c_str(), 0750);
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(modeOf(base), 0755);
  EXPECT_EQ(modeOf(base + "/run"), 0750);
}

// Whoever may write to the run directory may put links to any file in place of the daemon's.
TEST_F(Daemon, StartUpTakesOverDirectoriesOthersCouldChange) {
  const std::string run = base + "/run";
  const std::string elsewhere = (dir.path() / "elsewhere").string();
  const struct {
    const char* name;
    std::function<void()> before;
    int baseMode, runMode;
    std::string message;
  } cases[] = {
      {"run directory of nobody's, writable by all",
       [&] {
         ::chmod(run.c_str(), 0777);
         ::chown(run.c_str(), 65534, 65534);
       },
       0755, 0700,
       "run directory " + run + " was owned by uid 65534 with mode 0777; now owned by root with mode 0700"},
      {"group-writable run directory", [&] { ::chmod(run.c_str(), 0770); }, 0755, 0700,
       "run directory " + run + " was owned by uid 0 with mode 0770; now owned by root with mode 0700"},
      {"support directory writable by all", [&] { ::chmod(base.c_str(), 0777); }, 0755, 0750,
       "support directory " + base + " was owned by uid 0 with mode 0777; now owned by root with mode 0755"},
      {"run directory that is a link",
       [&] {
         std::filesystem::remove(run);
         std::filesystem::create_directory_symlink(elsewhere, run);
       },
       0755, 0700, "run directory " + run + " was a symbolic link; now a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(elsewhere);
    ::chmod(base.c_str(), 0755);
    ::chmod(run.c_str(), 0750);
    c.before();
    {
      DaemonProcess daemon(dir.path(), settings);
      ASSERT_TRUE(daemon.ready()) << daemon.log();
      const auto messages = daemon.messages();
      ASSERT_EQ(messages.size(), 2u) << daemon.log();
      EXPECT_EQ(messages[0], "helper 1.0.3 starting");
      EXPECT_EQ(messages[1], c.message);
      // Logged before helper.log could be opened, and in it all the same.
      EXPECT_EQ(test::readFile(run + "/helper.log"), daemon.log());
    }
    struct stat st {};
    ASSERT_EQ(::lstat(run.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(modeOf(base), c.baseMode);
    EXPECT_EQ(modeOf(run), c.runMode);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing was put where the link led";
  }
}

// What someone put in the run directory while it was open to them is removed, whatever its name:
// a directory in place of a file the daemon writes would keep that write from happening for good.
TEST_F(Daemon, StartUpRemovesFromTheRunDirectoryWhatIsNotRootsOwnFile) {
  const std::string run = base + "/run";
  const std::string victim = (dir.path() / "victim").string();
  test::writeFile(victim, "root's own");
  std::filesystem::create_directories(run + "/cfg.json.new/inner");
  std::filesystem::create_directories(run + "/helper.log.1");
  std::filesystem::create_directories(run + "/helper.log");
  std::filesystem::create_symlink(victim, run + "/sb.log");
  test::writeFile(run + "/pf.rules", "planted");
  ::chown((run + "/pf.rules").c_str(), 65534, 65534);
  std::filesystem::create_hard_link(victim, run + "/cfg.json");
  test::writeFile(run + "/pf.token", "7\n");  // root's own: kept
  ::chmod(run.c_str(), 0777);
  ::chown(run.c_str(), 65534, 65534);

  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  std::vector<std::string> messages = daemon.messages();
  ASSERT_GE(messages.size(), 3u) << daemon.log();
  EXPECT_EQ(messages[0], "helper 1.0.3 starting");
  EXPECT_EQ(messages[1], "run directory " + run +
                             " was owned by uid 65534 with mode 0777; now owned by root with mode 0700");
  std::sort(messages.begin() + 2, messages.end() - 1);  // in the directory's order
  EXPECT_EQ(std::vector(messages.begin() + 2, messages.end()),
            (std::vector<std::string>{
                "run directory " + run + ": removed cfg.json, a file with 2 names",
                "run directory " + run + ": removed cfg.json.new, a directory",
                "run directory " + run + ": removed helper.log.1, a directory",
                "run directory " + run + ": removed pf.rules, a file of uid 65534",
                "run directory " + run + ": removed sb.log, a symbolic link",
                "helper.log in " + run + " was not root's own regular file; a new one replaces it"}))
      << daemon.log();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(run)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"helper.log", "pf.token", "state.json"}));
  EXPECT_EQ(test::readFile(victim), "root's own");
  EXPECT_EQ(test::readFile(run + "/helper.log"), daemon.log());
}

TEST_F(Daemon, StartUpGoesOnWhenTheRunDirectoryCannotBeMade) {
  test::writeFile(dir.path() / "file", "");
  settings["base"] = (dir.path() / "file" / "base").string();
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string base = settings["base"];
  EXPECT_EQ(
      daemon.messages(),
      (std::vector<std::string>{
          "helper 1.0.3 starting", "directory " + base + " cannot be made: Not a directory",
          "helper.log not written, standard error only: run directory " + base +
              "/run cannot be opened: Not a directory",
          "kept state not written: " + base + "/run/state.json.new cannot be removed: Not a directory"}));
}

// Every line goes to standard error and to helper.log, which the daemon opened itself.
TEST_F(Daemon, KeepsHelperLogInTheRunDirectory) {
  {
    DaemonProcess daemon(dir.path(), settings);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
  }
  const std::string helperLog = base + "/run/helper.log";
  EXPECT_EQ(modeOf(helperLog), 0644);
  EXPECT_EQ(test::readFile(helperLog), test::readFile(dir.path() / "daemon.log"));
  EXPECT_NE(test::readFile(helperLog).find("Z helper stopping\n"), std::string::npos);
}

// systemd's readiness protocol: one datagram on the socket it names, once the port answers.
TEST_F(Daemon, ReportsReadinessOnceThePortAnswers) {
  const std::string socketPath = (dir.path() / "notify").string();
  const Fd manager(::socket(AF_UNIX, SOCK_DGRAM, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strcpy(at.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const timeval wait{10, 0};
  ASSERT_EQ(::setsockopt(manager.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  settings["notifySocket"] = socketPath;

  DaemonProcess daemon(dir.path(), settings);
  char message[64];
  const ssize_t n = ::recv(manager.get(), message, sizeof message, 0);
  ASSERT_GT(n, 0) << daemon.log();
  EXPECT_EQ(std::string(message, static_cast<std::size_t>(n)), "READY=1");
  EXPECT_TRUE(
      test::exchange(settings["port"].get<std::uint16_t>(), "{\"cmd\":\"status\"}\n").starts_with("{"));
}

TEST_F(Daemon, SigtermDisconnectsThenStopsWithStatusZero) {
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exitStatus(), 0);
  const auto messages = daemon.messages();
  ASSERT_GE(messages.size(), 3u) << daemon.log();
  EXPECT_EQ(messages.front(), "helper 1.0.3 starting");
  EXPECT_EQ(std::vector(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"disconnected", "helper stopping"}));
}

// The service manager runs its own clean-up after a stop that did not end well.
TEST_F(Daemon, SigtermWithRulesThatCannotBeRemovedEndsWithStatusOne) {
  const auto pfctl = dir.path() / "pfctl";
  test::writeScript(pfctl, "[ \"$3\" = -F ] && { echo 'pfctl: flush refused'; exit 1; }; exit 0");
  settings["firewall"] = "pf";
  settings["tools"]["pfctl"] = pfctl.string();
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exitStatus(), 1);
  EXPECT_EQ(
      daemon.messages(),
      (std::vector<std::string>{
          "helper 1.0.3 starting",
          "firewall rules not removed, trying again: pfctl -a failed with status 1: pfctl: flush refused",
          "disconnected",
          "firewall rules could not be removed; the service manager's clean-up must remove them",
          "helper stopping"}))
      << daemon.log();
}

// Under systemd standard error is a stream socket of the journal's, named in JOURNAL_STREAM: each
// line carries its level as the journal reads it, and no time stamp, the journal has its own.
// helper.log keeps the log's own form.
TEST_F(Daemon, StandardErrorThatIsTheJournalGetsEachLinesLevel) {
  const auto pfctl = dir.path() / "pfctl";
  test::writeScript(pfctl, "[ \"$3\" = -F ] && { echo 'pfctl: flush refused'; exit 1; }; exit 0");
  settings["firewall"] = "pf";
  settings["tools"]["pfctl"] = pfctl.string();
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const Fd journal(ends[0]), stream(ends[1]);
  struct stat st {};
  ASSERT_EQ(::fstat(stream.get(), &st), 0);
  settings["journalStream"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  {
    DaemonProcess daemon(dir.path(), settings, stream.get());
    ASSERT_TRUE(daemon.ready());
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.exitStatus(), 1);
  }
  ASSERT_EQ(::shutdown(stream.get(), SHUT_WR), 0);
  const timeval wait{5, 0};  // should anything the daemon started hold the stream still
  ASSERT_EQ(::setsockopt(journal.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(journal.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  const std::vector<std::string> lines = {
      "helper 1.0.3 starting",
      "firewall rules not removed, trying again: pfctl -a failed with status 1: pfctl: flush refused",
      "disconnected", "firewall rules could not be removed; the service manager's clean-up must remove them",
      "helper stopping"};
  EXPECT_EQ(received, "<6>" + lines[0] + "\n<4>" + lines[1] + "\n<6>" + lines[2] + "\n<3>" + lines[3] +
                          "\n<6>" + lines[4] + "\n");
  std::string logged;
  for (const std::string& line : lines) logged += "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ " + line + "\n";
  const std::string helperLog = test::readFile(base + "/run/helper.log");
  EXPECT_TRUE(std::regex_match(helperLog, std::regex(logged))) << helperLog;
}

#if !defined(__APPLE__)  // the system log's socket is replaced in a mount namespace, Linux's
// launchd leaves standard error on /dev/null. The lines from before helper.log is open go to the
// system log instead (here a socket of the test's in place of /dev/log), at their level among the
// daemon's; from then on, to helper.log alone.
TEST_F(Daemon, StandardErrorOnDevNullSendsTheEarlyLinesToTheSystemLog) {
  const std::string run = base + "/run";
  const std::string socketPath = (dir.path() / "log").string(), null = (dir.path() / "null").string();
  test::writeFile(null, "");
  const std::string mounts = "mount --bind /dev/null '" + null +
                             "' && mount -t tmpfs -o mode=0755 dev /dev && " +
                             "touch /dev/null /dev/log && mount --bind '" + null +
                             "' /dev/null && mount --bind '" + socketPath + "' /dev/log";
  const struct {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> logged;  // what the system log receives, the time stamp and name left out
    int status;
  } cases[] = {
      {"a run directory taken over",
       [&] {
         std::filesystem::create_directories(run);
         ::chmod(run.c_str(), 0777);
       },
       {"<29>helper 1.0.3 starting",
        "<28>run directory " + run + " was owned by uid 0 with mode 0777; now owned by root with mode 0700"},
       0},
      {"the port taken",
       [&] { std::filesystem::remove_all(base); },
       {"<29>helper 1.0.3 starting", "<27>listen failed: Address already in use"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::filesystem::remove(socketPath);
    const Fd systemLog(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strcpy(at.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(systemLog.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Fd holder;
    if (c.status == 1) {
      holder = Fd(::socket(AF_INET, SOCK_STREAM, 0));
      const int on = 1;  // the connections to the daemon before linger on the port
      ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(settings["port"].get<std::uint16_t>());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder.get(), 1), 0);
    }
    {
      DaemonProcess daemon(dir.path(), settings, devNull.get(), -1, mounts);
      if (c.status == 0) {
        ASSERT_TRUE(daemon.ready());
        daemon.signal(SIGTERM);
      }
      EXPECT_EQ(daemon.exitStatus(), c.status);
    }
    std::vector<std::string> received;
    char datagram[1024];
    for (ssize_t n; (n = ::recv(systemLog.get(), datagram, sizeof datagram, MSG_DONTWAIT)) > 0;) {
      const std::string line(datagram, static_cast<std::size_t>(n));
      std::smatch m;  // "<29>Jan  2 16:20:00 name: message"
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((<\d+>)\w{3} [ \d]\d \d\d:\d\d:\d\d [^:]+: (.*))")))
          << line;
      received.push_back(m[1].str() + m[2].str());
    }
    EXPECT_EQ(received, c.logged);
    if (c.status == 0) {
      const std::string helperLog = test::readFile(run + "/helper.log");
      EXPECT_NE(helperLog.find("Z " + c.logged[1].substr(4) + "\n"), std::string::npos) << helperLog;
      EXPECT_TRUE(helperLog.ends_with("Z helper stopping\n")) << helperLog;
    }
  }
}
#endif

// The stop's rule removal runs a tool; one that hangs is cut short, so that the daemon ends well
// within the time a service manager gives it before it kills.
TEST_F(Daemon, SigtermEndsTheDaemonInTimeWhenTheFirewallToolHangs) {
  const auto hang = dir.path() / "hang";
  const auto pfctl = dir.path() / "pfctl";
  test::writeScript(pfctl, "if [ -e '" + hang.string() + "' ]; then sleep 60; fi");
  settings["firewall"] = "pf";
  settings["tools"]["pfctl"] = pfctl.string();
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  test::writeFile(hang, "");

  daemon.signal(SIGTERM);
  // Whether the status is 0 depends on what the daemon makes of a removal that did not finish.
  EXPECT_TRUE(daemon.exitStatus(10s).has_value()) << "SIGTERM did not end the daemon within 10 s";
  const auto messages = daemon.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "helper stopping"), messages.end()) << daemon.log();
}

// A standard descriptor that is closed at start is opened on /dev/null before anything else, so
// that no file of the daemon's takes its number (log lines into a control connection, the
// listening socket inherited by every child) and every tool starts with all three.
TEST_F(Daemon, ClosedStandardDescriptorIsOpenedOnDevNull) {
  const auto toolInput = dir.path() / "tool-input";
  const auto pkill = dir.path() / "pkill";
  test::writeScript(pkill, "readlink /proc/$$/fd/0 >'" + toolInput.string() + "'");
  settings["tools"]["pkill"] = pkill.string();
  for (int closed = STDIN_FILENO; closed <= STDERR_FILENO; ++closed) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    std::filesystem::remove(toolInput);
    DaemonProcess daemon(dir.path(), settings, -1, closed);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    const std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fds + std::to_string(closed)), "/dev/null");
    EXPECT_EQ(test::readFile(toolInput), std::filesystem::read_symlink(fds + "0").string() + "\n")
        << "the start-up's tool reads the daemon's standard input";
  }
}

// An argument ends the daemon before it does anything; one that started would keep running, and
// the run would time out.
TEST(DaemonEntry, AnyArgumentIsRefusedWithOneUsageLine) {
  for (const char* arg : {"--help", "-h", "--version", "run", ""}) {
    SCOPED_TRACE(std::string("argument \"") + arg + "\"");
    const auto r = runTool(QUILLMAR_HELPER, {arg});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 2);
    EXPECT_TRUE(r->output.starts_with("usage: quillmar-helper")) << r->output;
    EXPECT_EQ(std::count(r->output.begin(), r->output.end(), '\n'), 1) << r->output;
    EXPECT_TRUE(r->output.ends_with("\n")) << r->output;
  }
}

TEST_F(Daemon, LogLinesThatCannotBeWrittenAreOnlyLost) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // the reader has gone: every log line meets a broken pipe
  DaemonProcess daemon(dir.path(), settings, ends[1]);
  ::close(ends[1]);
  ASSERT_TRUE(daemon.ready());
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exitStatus(), 0);
}

TEST_F(Daemon, PortInUseEndsWithStatusOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(settings["port"].get<std::uint16_t>());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  DaemonProcess daemon(dir.path(), settings);
  EXPECT_EQ(daemon.exitStatus(), 1);
  ::close(holder);
  const auto messages = daemon.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::regex_match(messages.back(), std::regex("(listen failed|listener failed): .+")))
      << daemon.log();
}

// A socket of `family` and `type` as a service manager might hand one over: bound to `address` and
// `port` when an address is given, listening when asked.
Fd socketOn(int family, int type, const char* address, std::uint16_t port, bool listening) {
  Fd fd(::socket(family, type, 0));
  EXPECT_TRUE(fd) << std::strerror(errno);
  if (address) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  }
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 16), 0) << std::strerror(errno);
  }
  return fd;
}

// The descriptor flags of `fd` in process `pid`, as the kernel shows them.
int descriptorFlags(pid_t pid, int fd) {
  std::istringstream info(test::readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  for (std::string key, value; info >> key >> value;)
    if (key == "flags:") return std::stoi(value, nullptr, 8);
  return -1;
}

// The service manager holds the port: a connection made before the daemon runs waits in the
// socket's queue and is answered once the daemon has taken the socket, and the port stays held
// after the daemon has ended. Neither the socket nor the service manager's variables reach the
// daemon's children.
TEST_F(Daemon, ServesOnTheListeningSocketTheServiceManagerHandsOver) {
  const auto port = settings["port"].get<std::uint16_t>();
  const Fd held = socketOn(AF_INET, SOCK_STREAM, "127.0.0.1", port, true);
  const auto seen = dir.path() / "seen";
  const auto pkill = dir.path() / "pkill";
  test::writeScript(pkill,
                    "{ env | grep ^LISTEN_; ls -l /proc/$$/fd | grep -c socket:; } >'" + seen.string() + "'");
  settings["tools"]["pkill"] = pkill.string();
  test::Client early(port);
  early.send("{\"cmd\":\"status\"}\n");

  DaemonProcess daemon(dir.path(), settings, test::HandedDescriptor{held.get()});
  EXPECT_NE(early.readToEnd().find("\"ok\":true"), std::string::npos) << daemon.log();
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(daemon.messages(), std::vector<std::string>{"helper 1.0.3 starting"});
  EXPECT_EQ(test::readFile(seen), "0\n") << "what the start-up's tool inherited";
  EXPECT_NE(descriptorFlags(daemon.pid(), 3) & O_CLOEXEC, 0);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.exitStatus(), 0);
  test::Client after(port);
  after.send("{\"cmd\":\"status\"}\n");
  EXPECT_TRUE(after.quietFor(200ms)) << "the connection waits for the next daemon";
}

// Whatever is not the port's listening socket, handed over for this very process, is not taken:
// the log says why, and the daemon binds the port itself.
TEST_F(Daemon, RefusesAHandedDescriptorThatIsNotThePortsSocketAndBindsThePort) {
  const auto port = settings["port"].get<std::uint16_t>();
  const std::uint16_t other = test::freePort();
  const std::string expected = "127.0.0.1:" + std::to_string(port);
  const std::string refusal = "the service manager's socket is not taken, the port is bound here: ";
  const struct {
    const char* name;
    std::function<Fd()> descriptor;
    std::string listenPid, listenFds, message;
  } cases[] = {
      {"for another process", [&] { return socketOn(AF_INET, SOCK_STREAM, "127.0.0.1", other, true); }, "1",
       "1", "LISTEN_PID is 1, not this process's "},
      {"two descriptors", [&] { return socketOn(AF_INET, SOCK_STREAM, "127.0.0.1", other, true); }, "$$", "2",
       "LISTEN_FDS is 2, not 1"},
      {"no count", [&] { return socketOn(AF_INET, SOCK_STREAM, "127.0.0.1", other, true); }, "$$", "",
       "LISTEN_FDS is not set, not 1"},
      {"not a socket", [] { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }, "$$", "1",
       "descriptor 3 is not a socket"},
      {"IPv6", [] { return socketOn(AF_INET6, SOCK_STREAM, nullptr, 0, false); }, "$$", "1",
       "descriptor 3 is not an IPv4 socket"},
      {"datagrams", [&] { return socketOn(AF_INET, SOCK_DGRAM, "127.0.0.1", port, false); }, "$$", "1",
       "descriptor 3 is not a stream socket"},
      {"not listening", [] { return socketOn(AF_INET, SOCK_STREAM, nullptr, 0, false); }, "$$", "1",
       "descriptor 3 does not listen"},
      {"another port", [&] { return socketOn(AF_INET, SOCK_STREAM, "127.0.0.1", other, true); }, "$$", "1",
       "descriptor 3 listens on 127.0.0.1:" + std::to_string(other) + ", not " + expected},
      {"another address", [&] { return socketOn(AF_INET, SOCK_STREAM, "127.0.0.2", port, true); }, "$$", "1",
       "descriptor 3 listens on 127.0.0.2:" + std::to_string(port) + ", not " + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd handed = c.descriptor();
    DaemonProcess daemon(dir.path(), settings,
                         test::HandedDescriptor{handed.get(), c.listenPid, c.listenFds});
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    const std::string pid = c.listenPid == "1" ? std::to_string(daemon.pid()) : "";
    EXPECT_EQ(daemon.messages(),
              (std::vector<std::string>{"helper 1.0.3 starting", refusal + c.message + pid}));
  }
}

#if !defined(__APPLE__)  // prlimit, which reads and lowers another process's limits, is Linux's
TEST_F(Daemon, StartUpRaisesTheSoftDescriptorLimitToTheHardOne) {
  settings["openFiles"] = {100, 2000};
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  rlimit files{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  EXPECT_EQ(files.rlim_cur, 2000u);
  EXPECT_EQ(files.rlim_max, 2000u);
}

// Running out of descriptors is not the listener failing: connections are accepted again once
// descriptors are free.
TEST_F(Daemon, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
#if defined(__SANITIZE_ADDRESS__)  // built together with UndefinedBehaviorSanitizer
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs free descriptors of its own";
#endif
  DaemonProcess daemon(dir.path(), settings);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const rlimit few{64, 64};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  {
    std::list<test::Client> idle;
    for (int i = 0; i < 100; ++i) idle.emplace_back(daemon.port());
    std::this_thread::sleep_for(300ms);  // the daemon meets the limit and pauses its accepts
  }
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  EXPECT_EQ(daemon.messages(), std::vector<std::string>{"helper 1.0.3 starting"});
}
#endif

}  // namespace
}  // namespace quillmar
