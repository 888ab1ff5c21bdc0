/*
 * Checks the two pure formatters, logLine and journalLine, and then where log() sends its lines:
 * to standard error, to a capture, or first into a store of early lines. StandardErrorWrites
 * stands in for the real standard error and hands back what was written, packet by packet. The
 * destination and the form of the lines are state that outlasts a single call, so the captures are
 * scoped and the order of calls within a test matters.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "support/log_capture.hpp"

namespace quillmar {
namespace {

using namespace std::chrono;

// The 987 milliseconds are cut off and not rounded; rounding up would carry the stamp over to
// 2025-02-01T00:00:00Z.
TEST(LogLine, StampIsUtcWithWholeSecondsAndZ) {
  const auto t = sys_days{year{2025} / 1 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{987};
  EXPECT_EQ(logLine(t, "helper 1.0.3 starting"), "2025-01-31T23:59:59Z helper 1.0.3 starting\n");
}

// An empty message still gets the blank after the stamp, and a line feed inside a message does not
// begin a second stamped line.
TEST(LogLine, MessageIsWrittenUnchanged) {
  const auto t = sys_days{year{2026} / 12 / 1};
  EXPECT_EQ(logLine(t, ""), "2026-12-01T00:00:00Z \n");
  EXPECT_EQ(logLine(t, "a\nb \"c\""), "2026-12-01T00:00:00Z a\nb \"c\"\n");
}

// While it lives, standard error is one end of a packet socket pair, so that each write to it
// arrives at the other end as one packet.
class StandardErrorWrites {
 public:
  StandardErrorWrites() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) throw std::runtime_error("socketpair");
    reader = Fd(ends[0]);
    // This copy closes when the constructor returns. From then on descriptor 2 is what keeps the
    // writing end open.
    const Fd writer(ends[1]);
    // Text still buffered for the old standard error has to leave first, or it would arrive as a
    // packet of the test's.
    std::fflush(stderr);
    saved = Fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!saved || ::dup2(writer.get(), STDERR_FILENO) < 0) throw std::runtime_error("dup2");
  }
  // The body runs before the members are destroyed, so the saved descriptor is still open here.
  // The dup2 also closes the writing end of the pair.
  ~StandardErrorWrites() { ::dup2(saved.get(), STDERR_FILENO); }

  // The writes since the last call, one an element.
  std::vector<std::string> taken() {
    std::vector<std::string> writes;
    // A packet longer than the buffer would be cut without notice, so it must hold the longest
    // line logged here: 21 + 20000 + 1 = 20022 bytes of its 65536.
    static char packet[1 << 16];
    // MSG_DONTWAIT ends the loop with -1 once the queue is empty, instead of waiting. That relies
    // on the writing end being open: after it closes, recv returns 0 each time, which this
    // condition accepts.
    for (ssize_t n; (n = ::recv(reader.get(), packet, sizeof packet, MSG_DONTWAIT)) >= 0;)
      writes.emplace_back(packet, static_cast<std::size_t>(n));
    return writes;
  }

 private:
  Fd reader;
  Fd saved;
};

// 2026-12-18T10:49:02Z and one blank: digits everywhere but the separators.
void expectStamp(const std::string& line) {
  // Guards the indexing below. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_GT(line.size(), 21u) << line;
  for (std::size_t i = 0; i < 21; ++i) {
    // The '0' stands for any digit; the other characters have to match exactly.
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                          : i == 20            ? ' '
                                               : '0';
    if (expected == '0')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    else
      EXPECT_EQ(line[i], expected) << line;
  }
}

TEST(Log, WritesEachLineToStandardErrorInOneWrite) {
  StandardErrorWrites err;
  // Long enough that a writer which sent the line in pieces would produce more than the two
  // packets expected.
  const std::string longMessage(20000, 'x');
  log("engine died — restarting");
  log(longMessage);
  const std::vector<std::string> writes = err.taken();
  ASSERT_EQ(writes.size(), 2u);
  expectStamp(writes[0]);
  EXPECT_EQ(writes[0].substr(21), "engine died — restarting\n");
  expectStamp(writes[1]);
  EXPECT_EQ(writes[1].substr(21), longMessage + "\n");
}

TEST(Log, GoesToACaptureWhileItLivesAndToStandardErrorAgainAfter) {
  StandardErrorWrites err;
  {
    test::LogCapture logged;
    log("connected de-fra via 127.0.0.1:1080");
    log("disconnected");
    EXPECT_THAT(logged.text(), testing::MatchesRegex("[0-9T:-]+Z connected de-fra via 127.0.0.1:1080\n"
                                                     "[0-9T:-]+Z disconnected\n"));
    EXPECT_EQ(err.taken(), std::vector<std::string>{});
  }
  log("helper stopping");
  const std::vector<std::string> writes = err.taken();
  ASSERT_EQ(writes.size(), 1u);
  // The stamp with its Z takes 20 characters, so the rest begins at the blank.
  EXPECT_EQ(writes[0].substr(20), " helper stopping\n");
}

// The numbers are syslog priorities: 6 informational, 4 warning, 3 error. The journal takes each
// line as an entry of its own, so "x\ny" needs the prefix twice, and an empty message still makes
// one line.
TEST(JournalLine, EachLineOfTheMessageCarriesTheLevelAndNoStamp) {
  const struct {
    LogLevel level;
    std::string_view message;
    std::string expected;
  } cases[] = {
      {LogLevel::info, "disconnected", "<6>disconnected\n"},
      {LogLevel::warning, "server list fetch failed (bad server list); using cache",
       "<4>server list fetch failed (bad server list); using cache\n"},
      {LogLevel::failure, "engine could not be launched: x\ny", "<3>engine could not be launched: x\n<3>y\n"},
      {LogLevel::info, "", "<6>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(journalLine(c.level, c.message), c.expected) << c.message;
}

// systemd names the stream it connected standard error to in JOURNAL_STREAM: that stream, and
// only that one, gets the journal's form.
TEST(Log, StandardErrorThatIsTheJournalGetsTheLevelInsteadOfTheStamp) {
  StandardErrorWrites err;
  struct stat st {};
  // Taken after standard error was replaced, so device and inode are those of the socket pair's
  // end.
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  useStandardError(stream);
  log("helper 1.0.3 starting");
  log("firewall rules not removed, trying again: nft failed", LogLevel::warning);
  useStandardError(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1));  // another stream
  log("helper stopping");
  useStandardError("");
  const std::vector<std::string> writes = err.taken();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], "<6>helper 1.0.3 starting\n");
  EXPECT_EQ(writes[1], "<4>firewall rules not removed, trying again: nft failed\n");
  expectStamp(writes[2]);
  EXPECT_EQ(writes[2].substr(21), "helper stopping\n");
}

TEST(Log, EarlyLinesGoToTheDestinationFirstInOrder) {
  StandardErrorWrites err;
  keepEarlyLines();
  log("helper 1.0.3 starting");
  log("run directory x: removed cfg.json.new, a directory");
  // Taking the two writes here shows that keeping lines does not delay them; the capture made next
  // receives the same two before its own first line.
  EXPECT_EQ(err.taken().size(), 2u) << "standard error has them at once";
  test::LogCapture logged;
  log("disconnected");
  EXPECT_THAT(logged.text(),
              testing::MatchesRegex("[0-9T:-]+Z helper 1.0.3 starting\n"
                                    "[0-9T:-]+Z run directory x: removed cfg.json.new, a directory\n"
                                    "[0-9T:-]+Z disconnected\n"));
}

TEST(Log, EarlyLinesAreKeptUpToTheirBound) {
  keepEarlyLines();
  const std::string message(1000, 'e');
  // The messages alone come to about twice the bound, before any stamps, so the store has to
  // overflow.
  for (std::size_t i = 0; i < 2 * EARLY_MOST / message.size(); ++i) log(message);
  test::LogCapture logged;
  const std::string text = logged.text();
  // The 100 bytes leave room for the closing notice, which the next check expects as the last
  // line.
  EXPECT_LE(text.size(), EARLY_MOST + 100);
  EXPECT_TRUE(text.ends_with(" earlier lines are not kept here\n")) << text.substr(text.size() - 100);
}

}  // namespace
}  // namespace quillmar
