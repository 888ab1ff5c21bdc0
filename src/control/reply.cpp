#include "control/reply.hpp"

#include <utility>

#include "core/settings.hpp"

namespace quillmar {

Reply statusReply(TunnelStatus status) {
  // Members are set one by one: a list of pairs would build each pair as an array first.
  Reply reply;
  reply["ok"] = true;
  reply["connected"] = status.phase == Phase::connected || status.phase == Phase::restarting;
  reply["since"] = status.since;
  reply["loc"] = std::move(status.loc);
  reply["blocked"] = status.phase == Phase::restarting || status.phase == Phase::blocking;
  reply["killswitch"] = status.killswitch;
  reply["version"] = VERSION;
  return reply;
}

Reply doneReply(const Answer<>& done) { return done ? okReply() : refusal(done.error()); }

Reply killswitchReply(const Answer<bool>& on) {
  return on ? Reply{{"ok", true}, {"on", *on}} : refusal(on.error());
}

}  // namespace quillmar
