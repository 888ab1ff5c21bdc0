#include "tunnel/engine_process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/tool.hpp"
#include "support/log_capture.hpp"
#include "support/outcome_matchers.hpp"
#include "support/support.hpp"
#include "support/tool_recorder.hpp"
#include "support/tunnel_probe.hpp"
#include "tunnel/standin.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
const std::atomic<bool> NOT_STOPPING{false};  // for the stale clean-up outside a stop
namespace fs = std::filesystem;

// Compared byte for byte with cfg.json after a start, so the text has to reach the engine
// unchanged.
const std::string kConfig = R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}]})";

// Names the real pkill and pgrep, because the clean-up tests that pass runTool signal real
// processes.
Settings testSettings(const std::string& base) {
  Settings s = settingsFor(base);
  s.tools = {.pfctl = {}, .ifconfig = "/sbin/ifconfig", .pkill = "/usr/bin/pkill", .pgrep = "/usr/bin/pgrep"};
  return s;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// regular file's 0100600 comes back as 0600. A failed stat gives -1, which equals no mode.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The pid in the stand-in's latest record; -1 while there is none.
pid_t recordedPid(const Settings& s) {
  // With no record to parse the result is a discarded value and not an object, so the type is
  // checked before the pid is looked up.
  const json record = test::standinRecord(s);
  return record.is_object() ? record.value("pid", -1) : -1;
}

// Connected with `cfg`, without the kill switch.
TunnelState connectedWith(std::string cfg) {
  return Connected{.connection = {.cfg = std::make_shared<const std::string>(std::move(cfg))}};
}

// An exited process keeps its /proc entry until its parent reaps it, so this turns true only after
// the reaping.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Gone, or exited and not yet reaped.
bool ended(pid_t pid) {
  const std::string stat = gone(pid) ? "" : test::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "42 (name) Z 1 ...". The name may itself contain a parenthesis, so the
  // state is looked for after the last one. A pid that is gone gives empty text, no parenthesis
  // and therefore true.
  const std::size_t name = stat.rfind(')');
  return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

class Supervision : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the tunnel is built before its run directory is
  // there. The chmod sets 0700 exactly, whatever the umask left.
  Supervision() {
    fs::create_directories(s.run);
    ::chmod(s.run.c_str(), 0700);
  }
  // Runs before the members are destroyed, so the engine is stopped while its directory still
  // exists, also when an assertion ended the test early.
  ~Supervision() override { TunnelProbe::stopEngine(tunnel); }

  std::string file(const std::string& name) const { return s.run + "/" + name; }
  Answer<> start(const std::string& config = kConfig) { return TunnelProbe::startEngine(tunnel, config); }

  // The order of these three matters: the settings are built from the directory's path and the
  // tunnel from the settings.
  test::TempDir dir;
  Settings s = testSettings(dir.str());
  Tunnel tunnel{s, runTool};
};

TEST_F(Supervision, StartWritesTheFilesLaunchesTheEngineAndFindsItsTun) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  // Left by an earlier run, with the wrong modes.
  test::writeFile(file("cfg.json"), "old configuration", 0644);
  test::writeFile(file("sb.log"), "old output\n", 0600);

  ASSERT_THAT(start(), test::Succeeds());

  EXPECT_EQ(test::readFile(file("cfg.json")), kConfig);
  // The mode given to open() has no effect on a file that already exists. Writing into the old
  // 0644 file without setting its mode would leave the configuration readable by everyone.
  EXPECT_EQ(modeOf(file("cfg.json")), 0600);
  EXPECT_EQ(modeOf(file("sb.log")), 0644);
  const std::string output = test::readFile(file("sb.log"));
  EXPECT_EQ(output.find("old output"), std::string::npos);
  EXPECT_NE(output.find("sing-box started"), std::string::npos) << output;

  const json record = test::standinRecord(s);
  EXPECT_EQ(record["args"], json::array({"run", "-c", file("cfg.json")}));
  EXPECT_EQ(record["env"], json(test::ENGINE_ENV));
  EXPECT_EQ(record["cwd"], s.run);
  const auto proc = TunnelProbe::proc(tunnel);
  ASSERT_TRUE(proc);
  // Equal pids mean that the child held by the tunnel is the engine itself and not a process in
  // between, so signals and exit status concern the right one.
  EXPECT_EQ(record["pid"], proc->pid());

  const auto tun = tunnel.tunInterface();
  ASSERT_TRUE(tun);
  EXPECT_NE(::if_nametoindex(tun->c_str()), 0u) << *tun;
  // The name the tunnel found has to be the one the engine reported. The space after it keeps
  // "tun1" from matching "tun10".
  EXPECT_NE(output.find("started at " + *tun + " "), std::string::npos) << output;
}

TEST_F(Supervision, EngineThatCannotBeLaunchedLogsThePathAndTheReason) {
  // One case for each way exec can fail. Root also gets "Permission denied" for a file without any
  // execute bit. The ELF text is split after \x7f because a hex escape takes in every hex digit
  // that follows, and E is one.
  const struct {
    const char* name;
    const char* content;  // none: no file
    int mode;
    std::string reason;
  } cases[] = {
      {"missing", nullptr, 0, "No such file or directory"},
      {"not executable", "#!/bin/sh\n", 0644, "Permission denied"},
      {"wrong format",
       "\x7f"
       "ELF garbage",
       0755, "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that the next file is created afresh with its own mode; removing a file
    // that is not there is no error.
    fs::remove(s.singbox);
    if (c.content) test::writeFile(s.singbox, c.content, c.mode);
    test::LogCapture capture;
    const auto result = start();
    const std::string logged = capture.text();
    EXPECT_THAT(result, test::FailsWith("VPN engine failed to start"));
    EXPECT_FALSE(TunnelProbe::proc(tunnel));
    EXPECT_THAT(logged,
                testing::EndsWith("Z engine could not be launched: " + s.singbox + ": " + c.reason + "\n"));
    // A single newline means a single line: the failed launch is not reported a second time in
    // other words.
    EXPECT_EQ(count(logged, "\n"), 1u) << logged;
  }
}

// The previous configuration stays when the new one cannot be written; the engine must not run it.
TEST_F(Supervision, ConfigurationThatCannotBeWrittenIsNotLaunched) {
  test::writeFile(file("cfg.json"), "{\"previous\":true}", 0600);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Too small for the configuration.
  const rlimit small{1024, before.rlim_max};
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  test::LogCapture capture;
  // The padding takes the text past 1024 bytes, so the write fails partway. Truncating cfg.json in
  // place would then have destroyed the previous configuration, which the checks below expect
  // whole.
  const auto result = start(kConfig + std::string(2048, ' '));
  // The limit and the ignored signal hold for the whole process, so both are put back before any
  // check runs and writes output of its own.
  const std::string logged = capture.text();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);

  EXPECT_THAT(result, test::FailsWith("VPN engine failed to start"));
  EXPECT_FALSE(TunnelProbe::proc(tunnel));
  EXPECT_EQ(recordedPid(s), -1) << "the engine never ran";
  EXPECT_EQ(test::readFile(file("cfg.json")), "{\"previous\":true}");
  // "not started" shows that the start gave up at the configuration; a launch that was tried and
  // failed would read "could not be launched".
  EXPECT_THAT(logged,
              testing::EndsWith("Z engine not started: " + file("cfg.json") + " could not be written\n"));
}

// An engine anyone but root could change would run whatever they put there as root.
TEST_F(Supervision, EngineOthersCouldChangeIsNotLaunched) {
  // Each change breaks one rule and leaves the others intact. A writable parent counts because
  // whoever can write there can replace the file, whatever the file's own mode is.
  const struct {
    const char* name;
    std::function<void(const Settings&)> change;
    std::string wrong;  // the path and what is wrong with it
  } cases[] = {
      {"owner nobody", [](const Settings& s) { ::chown(s.singbox.c_str(), 65534, 65534); },
       s.singbox + " is owned by uid 65534, not root"},
      {"mode 0777", [](const Settings& s) { ::chmod(s.singbox.c_str(), 0777); },
       s.singbox + " is writable by group or others"},
      {"group-writable parent", [](const Settings& s) { ::chmod(s.base.c_str(), 0770); },
       s.base + " is writable by group or others"},
      {"symlink",
       [](const Settings& s) {
         // The link leads to the same intact engine, so the link alone is the reason for the
         // refusal.
         fs::rename(s.singbox, s.base + "/engine");
         fs::create_symlink(s.base + "/engine", s.singbox);
       },
       s.singbox + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: this removes the file or the link itself, the next line the target a
    // link case moved away, and the chmod restores the parent's mode.
    fs::remove(s.singbox);
    fs::remove(s.base + "/engine");
    ::chmod(s.base.c_str(), 0700);
    test::installStandin(s);
    c.change(s);

    test::LogCapture capture;
    const auto result = start();
    const std::string logged = capture.text();

    EXPECT_THAT(result, test::FailsWith("VPN engine failed to start"));
    // The expression has to match the whole text, so nothing but this one line, after its time
    // stamp, may be logged.
    EXPECT_THAT(logged, ::testing::MatchesRegex("[-0-9T:]+Z engine not started: " + c.wrong + "\n"));
    EXPECT_FALSE(TunnelProbe::proc(tunnel));
    EXPECT_TRUE(test::standinRecord(s).is_discarded()) << "the engine never ran";
  }
}

TEST_F(Supervision, EngineThatFailsAtOnceIsReportedWithItsLastLinePlainAndCut) {
  test::installStandin(s);
  // 12 characters of prefix, then 130 user-perceived characters of two code points each.
  std::string accents;
  // An e followed by a combining acute accent: one visible character, two code points, three bytes
  // in UTF-8.
  for (int i = 0; i < 130; ++i) accents += "e\u0301";
  const std::string line = "\x1b[1;31mFATAL\x1b[0m[0000] " + accents;
  test::standinMode(s, "fail\nINFO starting\n" + line + "\n\n");

  test::LogCapture capture;
  const auto began = std::chrono::steady_clock::now();
  const auto result = start();
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string logged = capture.text();

  std::string cut;
  // The message is cut at 120 visible characters: 12 of prefix and 108 accented letters. Counting
  // code points instead would leave only 54 letters, and counting bytes fewer still.
  for (int i = 0; i < 108; ++i) cut += "e\u0301";
  EXPECT_THAT(result, test::FailsWith("Connect failed (FATAL[0000] " + cut + ")"));
  // The log gets the line without colours but uncut, with all 130 letters.
  EXPECT_NE(logged.find(" engine start failed running=false tun=false FATAL[0000] " + accents + "\n"),
            std::string::npos)
      << logged;
  // Fifteen waits of 0.1 s when the settling runs in full; an engine that exits ends it early.
  EXPECT_LT(took, 1500ms) << "the settling should end as soon as the engine has exited";
  EXPECT_NE(test::readFile(file("sb.log")).find(line), std::string::npos) << "the file keeps the colours";
  const auto proc = TunnelProbe::proc(tunnel);
  ASSERT_TRUE(proc) << "an exited engine stays held";
  EXPECT_FALSE(proc->running());
}

TEST_F(Supervision, EngineWithoutTunIsReportedAndSentTerm) {
  test::installStandin(s);
  test::standinMode(s, "notun");

  test::LogCapture capture;
  const auto result = start();
  const std::string logged = capture.text();

  EXPECT_THAT(result, test::FailsWith("Connect failed (INFO[0000] sing-box started)"));
  EXPECT_NE(logged.find(" engine start failed running=true tun=false INFO[0000] sing-box started\n"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(TunnelProbe::proc(tunnel));
  const pid_t pid = recordedPid(s);
  // Waits for the /proc entry to vanish, so the engine must have been reaped as well as ended.
  EXPECT_TRUE(test::eventually([&] { return gone(pid); }));
  EXPECT_NE(test::readFile(file("sb.log")).find("sing-box closing"), std::string::npos)
      << "ended by SIGTERM, not killed";
}

// The next start must not overlap an engine that is still closing.
TEST_F(Supervision, FailedStartEndsTheRunningEngineBeforeItReturns) {
  test::installStandin(s);
  test::standinMode(s, "notun ignoreterm");

  const test::LogCapture quiet;
  const auto result = start();

  EXPECT_THAT(result, test::FailsWith("Connect failed (INFO[0000] sing-box started)"));
  // SIGKILL takes a moment to land; without it the engine would run on.
  const pid_t pid = recordedPid(s);
  // The limit of one second is shorter than the three seconds an engine gets to close. If the
  // start returned without waiting for that, the kill would come too late for this check.
  EXPECT_TRUE(test::eventually([&] { return ended(pid); }, 1s)) << "killed after its time to close";
}

TEST_F(Supervision, FailureWithoutTextGivesThePlainMessage) {
  // In the second case "starting" is not reported: the last line that is not empty holds only
  // escape sequences, and once they are stripped nothing is left to show. Earlier lines are not
  // used in its place.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"no output at all", "exit 1"},
      {"nothing but escape sequences", "printf 'starting\\n\\033[0m\\033[K\\n\\n'; exit 1"},
  };
  for (const auto& c : cases) {
    test::writeScript(s.singbox, c.script);
    test::LogCapture capture;
    const auto result = start();
    const std::string logged = capture.text();

    EXPECT_THAT(result, test::FailsWith("Connect failed")) << c.name;
    // The text after "tun=false " is empty, so the space stays at the end of the line.
    EXPECT_NE(logged.find(" engine start failed running=false tun=false \n"), std::string::npos) << logged;
  }
}

TEST_F(Supervision, StopKillsAnEngineThatIgnoresTermAfterThreeSeconds) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  test::standinMode(s, "ignoreterm");
  ASSERT_THAT(start(), test::Succeeds());
  // Taken before the stop, because the tunnel no longer has it afterwards; it is still needed to
  // ask how the engine ended.
  const auto proc = TunnelProbe::proc(tunnel);

  const auto began = std::chrono::steady_clock::now();
  TunnelProbe::stopEngine(tunnel);
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_FALSE(TunnelProbe::proc(tunnel));
  // wait() gives the signal's number for a killed engine and 0 for one that closed in an orderly
  // way.
  EXPECT_EQ(proc->wait(), SIGKILL);
  // Slightly under three seconds to allow for timer tolerance. There is no upper bound, so a slow
  // machine does not fail the test.
  EXPECT_GE(took, 2900ms);
}

TEST_F(Supervision, StartStopsTheRunningEngineBeforeReplacingItsFiles) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  ASSERT_THAT(start(), test::Succeeds());
  const auto first = TunnelProbe::proc(tunnel);
  // Differs from the first configuration, so the check of cfg.json shows which start wrote it
  // last.
  const std::string second = R"({"inbounds":[{"address":["172.19.0.1/30"]}],"log":{}})";

  ASSERT_THAT(start(second), test::Succeeds());

  EXPECT_NE(TunnelProbe::proc(tunnel), first);
  EXPECT_EQ(first->wait(), 0) << "ended by SIGTERM";
  // The record lists the interfaces present when the second engine was launched. Only the loopback
  // is left, so the first engine had fully closed by then.
  EXPECT_EQ(test::standinRecord(s)["interfaces"], json::array({"lo"})) << "the first engine's tun was gone";
  EXPECT_EQ(test::readFile(file("cfg.json")), second);
  // The first engine writes its closing line on SIGTERM. Had the log been replaced before that
  // engine was stopped, the line would appear in the new one.
  EXPECT_EQ(test::readFile(file("sb.log")).find("sing-box closing"), std::string::npos);
}

// A pid that has been reaped may be handed to any new process; the engine must never signal it.
TEST_F(Supervision, ExitedEngineIsDetectedAndItsPidNeverSignalled) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  test::standinMode(s, "fail");
  ASSERT_FALSE(start());
  // The exited engine is still held after the failed start, which is what makes a late signal to
  // its old pid possible.
  const pid_t pid = TunnelProbe::proc(tunnel)->pid();

  // Hand the engine's old pid to a bystander: the kernel gives out the number after ns_last_pid.
  std::unique_ptr<Child> bystander;
  for (int attempt = 0; attempt < 50 && !bystander; ++attempt) {
    // To get pid 42 again, 41 is written here and the next process receives 42. The temporary
    // stream is flushed and closed at the end of this statement, before the launch. Another
    // process may take the number in between, hence the repeated attempts.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    bystander = test::launched({.path = "/bin/sleep", .args = {"30"}, .env = {}, .cwd = {}, .output = -1});
    if (bystander->pid() != pid) {
      bystander->signal(SIGKILL);
      bystander.reset();
    }
  }
  if (!bystander) GTEST_SKIP() << "could not reuse pid " << pid;

  // The watchdog's check, its restart (whose start stops the exited engine first) and a stop.
  TunnelProbe::set(tunnel, connectedWith(kConfig));
  tunnel.watchdog();
  TunnelProbe::stopEngine(tunnel);

  EXPECT_FALSE(TunnelProbe::proc(tunnel));
  // Gives a wrongly sent signal time to arrive; sleep does not handle SIGTERM and would be ended
  // by it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bystander->running());
  bystander->signal(SIGKILL);
  bystander->wait();
}

TEST_F(Supervision, WatchdogDoesNothingUnlessAConnectionIsWantedWithAConfiguration) {
  // With a working engine in place, a start made by mistake would show up as a held process
  // instead of failing unnoticed.
  test::installStandin(s);
  const TunnelState idle[] = {Disconnected{}, Blocking{}};
  for (const auto& state : idle) {
    TunnelProbe::set(tunnel, state);
    test::LogCapture capture;
    tunnel.watchdog();
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(TunnelProbe::proc(tunnel));
    EXPECT_NE(tunnel.status().phase, Phase::restarting);
  }
}

TEST_F(Supervision, WatchdogRestartsADeadEngineWithTheSameConfiguration) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  // Only the first launch dies; the one made by the watchdog keeps running, as the end of the test
  // needs.
  test::standinMode(s, "dieafter 3 once");
  ASSERT_THAT(start(), test::Succeeds());
  TunnelProbe::set(tunnel, connectedWith(kConfig));
  const auto first = TunnelProbe::proc(tunnel);
  // Read now, because the restarted engine replaces the record.
  const pid_t firstPid = recordedPid(s);
  ASSERT_TRUE(test::eventually([&] { return !first->running(); }, 10s));

  test::LogCapture capture;
  // The watchdog returns only when the restart is over, so it runs on its own thread while this
  // one polls for the phase that exists only in between.
  std::thread watchdog([&] { tunnel.watchdog(); });
  const bool sawBlocked = test::eventually([&] { return tunnel.status().phase == Phase::restarting; });
  watchdog.join();
  const std::string logged = capture.text();

  EXPECT_TRUE(sawBlocked);
  EXPECT_EQ(tunnel.status().phase, Phase::connected);
  // How the engine ended comes on the line right before, the one after its stamp.
  const std::string ended = " engine exited with status 1\n";
  const std::size_t endedAt = logged.find(ended);
  ASSERT_NE(endedAt, std::string::npos) << logged;
  // The stamp takes 20 characters: 10 for the date, 1 for the T, 8 for the time and 1 for the Z.
  // The text searched for begins with the space after it, so this position leaves no room for a
  // line in between.
  EXPECT_EQ(logged.find(" engine died — restarting\n"), endedAt + ended.size() + 20) << logged;
  EXPECT_EQ(logged.find("engine start failed"), std::string::npos) << logged;
  EXPECT_NE(recordedPid(s), firstPid);
  EXPECT_EQ(test::readFile(file("cfg.json")), kConfig);
  const auto second = TunnelProbe::proc(tunnel);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // A wanted engine that runs is left alone.
  const std::string before = capture.text();
  tunnel.watchdog();
  EXPECT_EQ(capture.text(), before);
  EXPECT_EQ(TunnelProbe::proc(tunnel), second);
}

TEST_F(Supervision, FailingRestartStaysBlockedAndIsRetriedOnEveryRun) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  test::installStandin(s);
  test::standinMode(s, "fail");
  // No engine was ever started here: a wanted connection without a process counts as a dead engine
  // too.
  TunnelProbe::set(tunnel, connectedWith(kConfig));

  test::LogCapture capture;
  tunnel.watchdog();
  // This run begins in the restarting state that the first one left, which therefore has to keep
  // the configuration for another try.
  tunnel.watchdog();
  const std::string logged = capture.text();

  EXPECT_EQ(count(logged, " engine died — restarting\n"), 2u) << logged;
  EXPECT_EQ(count(logged, " engine start failed running=false tun=false "), 2u) << logged;
  EXPECT_TRUE(std::holds_alternative<Restarting>(TunnelProbe::state(tunnel)));
  EXPECT_EQ(tunnel.status().phase, Phase::restarting) << "connected and blocked";

  test::standinMode(s, "normal");
  tunnel.watchdog();
  EXPECT_EQ(tunnel.status().phase, Phase::connected);
  ASSERT_TRUE(TunnelProbe::proc(tunnel));
  EXPECT_TRUE(tunnel.tunInterface());
}

// Holds an engine that the tunnel knows nothing about, so only endStaleEngines can end it within a
// test.
class StaleEngine : public Supervision {
 protected:
  ~StaleEngine() override {
    // Empty when the test was skipped or failed before the launch. Tests that got further have
    // usually waited for the child already, so signalling it and waiting again have to be harmless
    // after that.
    if (!stale) return;
    stale->signal(SIGKILL);
    stale->wait();
  }

  // Starts an engine the way the daemon does, as if an earlier run had left it behind, and waits
  // until it has set up its signal handling.
  void leaveBehind(const std::string& mode) {
    test::installStandin(s);
    test::standinMode(s, mode);
    test::writeFile(file("cfg.json"), kConfig, 0600);
    // The child writes to its own copy of this descriptor. O_CLOEXEC keeps the original from
    // passing into the engine, and this process closes it once the launch is done.
    const int output = ::open(file("sb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Outcome<std::unique_ptr<Child>> spawned = Child::spawn({.path = s.singbox,
                                                            .args = {"run", "-c", file("cfg.json")},
                                                            .env = {},
                                                            .cwd = s.run,
                                                            .output = output});
    ::close(output);
    // A failed assertion leaves only this helper, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(spawned) << spawned.error();
    stale = std::move(*spawned);
    ASSERT_TRUE(test::eventually([&] { return recordedPid(s) == stale->pid(); }));
  }

  std::unique_ptr<Child> stale;
};

TEST_F(StaleEngine, EndsAnEngineLeftRunning) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(leaveBehind("normal"));

  endStaleEngines(s, runTool, NOT_STOPPING);

  // The process is a child of this test, so it is the test that has to notice its exit and reap
  // it.
  ASSERT_TRUE(test::eventually([&] { return !stale->running(); }, 1s));
  EXPECT_EQ(stale->wait(), 0) << "ended by SIGTERM";
}

TEST_F(StaleEngine, KillsALeftEngineThatIgnoresTerm) {
  QUILLMAR_REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(leaveBehind("ignoreterm"));

  endStaleEngines(s, runTool, NOT_STOPPING);

  ASSERT_TRUE(test::eventually([&] { return !stale->running(); }, 1s));
  EXPECT_EQ(stale->wait(), SIGKILL);
}

// pgrep tells whether an engine is still closing. It is asked until it finds none, thirty times at
// most, and what is left then is killed.
TEST(StaleEngineChecks, AskUntilNoneIsLeftThenKillWhatIsLeft) {
  // pgrep exits with 0 when it found something and with 1 when it found nothing. If it cannot be
  // launched, the asking stops after one try and nothing is killed.
  const struct {
    const char* name;
    std::vector<Outcome<ToolResult>> looks;  // pgrep's answers; the last one repeats
    std::size_t pgreps;
    bool killed;
  } cases[] = {
      {"none left", {ToolResult{1, ""}}, 1, false},
      {"gone at the second look", {ToolResult{0, "42\n"}, ToolResult{1, ""}}, 2, false},
      {"pgrep cannot be launched", {Failure{"no pgrep"}}, 1, false},
      {"never gone", {ToolResult{0, "42\n"}}, 30, true},
  };
  Settings s = settingsFor("/opt/quillmar");
  s.tools.pkill = "/stand-in/pkill";
  s.tools.pgrep = "/stand-in/pgrep";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t looked = 0;
    test::ToolRecorder tools([&](const test::ToolRecorder::Call& call) -> Outcome<ToolResult> {
      if (call.path != s.tools.pgrep) return ToolResult{0, ""};
      // The index stops at the last answer. With two answers the looks use 0, 1, 1 and so on; with
      // one answer each look gets the same.
      return c.looks[std::min(looked++, c.looks.size() - 1)];
    });
    endStaleEngines(s, tools.runner(), NOT_STOPPING);

    const std::vector<std::string> ends = tools.callsOf(s.tools.pkill);
    ASSERT_FALSE(ends.empty());
    // The selection is taken from the first pkill call and reused in the expected list. The test
    // thus requires the same selection in each call without spelling out the pattern.
    const std::string engines = ends.front();
    // -U 0 limits the match to processes whose real user is root, and -f compares the whole
    // command line instead of the process name.
    EXPECT_TRUE(engines.starts_with("-U 0 -f ")) << engines;
    std::vector<std::string> expected{s.tools.pkill + " " + engines};
    expected.insert(expected.end(), c.pgreps, s.tools.pgrep + " " + engines);
    if (c.killed) expected.push_back(s.tools.pkill + " -KILL " + engines);
    // Compares the complete list, so the order counts and an extra call fails as well.
    EXPECT_EQ(tools.calls(), expected);
  }
}

// Only root's processes whose command line begins with the engine's path are the engine's: not
// another user's, not one that merely mentions the path, not one that an unescaped path matches.
TEST(StaleEngineBystanders, AreLeftRunning) {
  test::TempDir dir;
  // In a regular expression "a+b" means one or more a and then b. Unescaped, the path would match
  // the "aab" directory and miss its own.
  Settings s = testSettings((dir.path() / "a+b").string());
  const std::string look = dir.str() + "/aab/sing-box run";  // what "a+b" matches as a pattern
  auto named = [](const std::string& name) {  // sleep, with `name` as the start of its command line
    // With bash -c the argument after the script becomes $0, and exec -a makes it the first word
    // of sleep's command line.
    return std::vector<std::string>{"/bin/bash", "-c", "exec -a \"$0\" /bin/sleep 30", name};
  };
  std::vector<std::string> nobodys = named(s.singbox + " run");
  // The command line is exactly an engine's; only the user, changed before bash is run, sets this
  // process apart.
  nobodys.insert(nobodys.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const struct {
    std::vector<std::string> command;
    std::string start;  // of its command line once it runs
  } cases[] = {
      {nobodys, s.singbox + " run"},
      {{"/usr/bin/python3", "-c", "import time; time.sleep(30)", s.singbox + " run"}, "/usr/bin/python3 -c"},
      {named(look), look},
  };
  std::vector<std::unique_ptr<Child>> bystanders;
  for (const auto& c : cases) {
    bystanders.push_back(test::launched({.path = c.command[0],
                                         .args = {c.command.begin() + 1, c.command.end()},
                                         .env = {},
                                         .cwd = {},
                                         .output = -1}));
    const std::string cmdline = "/proc/" + std::to_string(bystanders.back()->pid()) + "/cmdline";
    // The launch passes through one or more exec calls, and until the last one the command line is
    // still that of an earlier program. Its arguments are separated by zero bytes, which become
    // spaces for the comparison.
    ASSERT_TRUE(test::eventually([&] {
      std::string text = test::readFile(cmdline);
      std::replace(text.begin(), text.end(), '\0', ' ');
      return text.starts_with(c.start);
    }));
  }

  endStaleEngines(s, runTool, NOT_STOPPING);

  for (std::size_t i = 0; i < bystanders.size(); ++i) {
    // None of these programs handles SIGTERM, so one that was matched by mistake would have ended.
    // A failed expectation does not leave the loop, so the remaining ones are still killed and
    // reaped.
    EXPECT_TRUE(bystanders[i]->running()) << i;
    bystanders[i]->signal(SIGKILL);
    bystanders[i]->wait();
  }
}

}  // namespace
}  // namespace quillmar
