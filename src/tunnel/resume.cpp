#include <string>

#include "core/log.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

// A connection that will not come back must not be tried at every start, each one cutting the
// block short by nothing but a wait: after these starts in a row the user connects again.
constexpr int MAX_FAILED_RESUMES = 3;

}  // namespace

bool Tunnel::takeOver() {
  const KeptState was = readKeptState(settings.run + "/" + KEPT_STATE_FILE);
  // Before any rules load: every block lets the list out where the run before last reached it.
  if (was.reached) servers.recallReached(*was.reached);
  if (!was.connection) {
    removeFirewall();
    commit(Disconnected{.killswitch = was.killswitch});
    return false;
  }
  WantedConnection w = *was.connection;
  w.opts.killswitch = was.killswitch;
  wanted = w;
  failedResumes = was.failedResumes;
  if (failedResumes >= MAX_FAILED_RESUMES) {
    log("the connection to " + w.loc + " is not resumed: its resume failed " + std::to_string(failedResumes) +
            " starts in a row; connect again",
        LogLevel::failure);
    if (!was.killswitch) {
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
             .killswitch = was.killswitch,
             .failedResumes = failedResumes,
             .reached = was.reached});
  // No server, no tunnel and no engine configuration until the resume's connect: with the kill
  // switch, the rules are those of a block. The resume runs before any watchdog round, and ends in
  // another state.
  const Connection resuming{
      .since = w.since, .loc = w.loc, .serverIP = "", .lan = w.opts.discoverLan, .cfg = nullptr};
  if (!enter(Restarting{.connection = resuming, .killswitch = was.killswitch}) && !was.killswitch)
    removeFirewall();
  // A restart asked for and an end by a crash or a kill look the same from here.
  log("resuming the connection to " + w.loc + ", still wanted when the helper last ended");
  return true;
}

void Tunnel::resume() {
  if (stopping || !wanted) return;
  const WantedConnection w = *wanted;
  const Answer<> resumed = open(w);
  if (resumed) return;
  log("the connection to " + w.loc + " is not resumed: " + resumed.error(), LogLevel::failure);
  // A refusal before the engine's start leaves the restart in place; it ends as a failed connect.
  const TunnelState now = snapshot();
  if (std::holds_alternative<Restarting>(now) && !stopping)
    refuseFailedConnect(now, false, Refusal{resumed.error()});
}

void Tunnel::recordStop() { kept.seal({}); }

}  // namespace quillmar
