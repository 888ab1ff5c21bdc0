#include <chrono>
#include <string>

#include "core/log.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

// A connection that will not come back must not be tried at every start, each one cutting the
// block short by nothing but a wait: after these starts in a row the user connects again.
constexpr int MAX_FAILED_RESUMES = 3;
// A start before the network is up (a boot) finds neither the service nor the proxy's name: the
// resume is tried again after these waits, each twice the one before, within this time of the
// first try.
constexpr std::chrono::seconds FIRST_RESUME_RETRY{3};
constexpr std::chrono::seconds RESUME_RETRY_WINDOW{100};

bool outOfReach(const std::string& refusal) {
  return refusal == NO_SERVER_LIST || refusal == LOCATION_UNAVAILABLE;
}

}  // namespace

bool Tunnel::takeOver() {
  const KeptState was = readKeptState(settings.run + "/" + KEPT_STATE_FILE);
  // Before any rules load: every block lets the list out where the run before last reached it.
  if (was.reached) servers.recallReached(*was.reached);
  {
    std::lock_guard g(lock);
    lockdownOn = was.lockdown;
  }
  if (!was.connection) {
    settle(withoutConnection(Disconnected{.killswitch = was.killswitch}, false));
    return false;
  }
  const bool killswitch = was.killswitch || was.lockdown;
  WantedConnection w = *was.connection;
  w.opts.killswitch = killswitch;
  wanted = w;
  failedResumes = was.failedResumes;
  if (failedResumes >= MAX_FAILED_RESUMES) {
    log("the connection to " + w.loc + " is not resumed: its resume failed " + std::to_string(failedResumes) +
            " starts in a row; connect again",
        LogLevel::failure);
    if (!killswitch) {
      removeFirewall();
      commit(Disconnected{});
    } else if (enter(Blocking{.lan = w.opts.discoverLan, .since = w.since, .loc = w.loc})) {
      log("kill switch: traffic blocked; connect, turn the kill switch off or disconnect to lift it",
          LogLevel::warning);
    }
    return false;
  }
  // Counted before it is tried: a resume that ends the daemon fails too.
  ++failedResumes;
  kept.keep({.connection = w,
             .killswitch = killswitch,
             .lockdown = was.lockdown,
             .failedResumes = failedResumes,
             .reached = was.reached});
  // No server, no tunnel and no engine configuration until the resume's connect: with the kill
  // switch, the rules are those of a block. The resume runs before any watchdog round, and ends in
  // another state.
  const Connection resuming{
      .since = w.since, .loc = w.loc, .serverIP = "", .lan = w.opts.discoverLan, .cfg = nullptr};
  if (!enter(Restarting{.connection = resuming, .killswitch = killswitch}) && !killswitch) removeFirewall();
  // A restart asked for and an end by a crash or a kill look the same from here.
  log("resuming the connection to " + w.loc + ", still wanted when the helper last ended");
  return true;
}

void Tunnel::resume() {
  if (stopping || !wanted) return;
  const WantedConnection w = *wanted;
  const Answer<> resumed = open(w);
  if (resumed) {
    resumeRetry.reset();
    return;
  }
  const auto tried = std::chrono::steady_clock::now();
  if (resumeRetry)
    resumeRetry->wait *= 2;
  else
    resumeRetry = ResumeRetry{.next = {}, .until = tried + RESUME_RETRY_WINDOW, .wait = FIRST_RESUME_RETRY};
  resumeRetry->next = tried + resumeRetry->wait;
  if (!outOfReach(resumed.error()) || resumeRetry->next > resumeRetry->until) resumeRetry.reset();
  log("the connection to " + w.loc + " is not resumed: " + resumed.error() +
          (resumeRetry ? "; trying again in " + std::to_string(resumeRetry->wait.count()) + " s" : ""),
      LogLevel::failure);
  // A refusal before the engine's start leaves the restart in place; it ends as a failed connect.
  const TunnelState now = snapshot();
  if (std::holds_alternative<Restarting>(now) && !stopping)
    refuseFailedConnect(now, false, Refusal{resumed.error()});
}

void Tunnel::recordStop() { kept.seal({.lockdown = lockdown()}); }

}  // namespace quillmar
