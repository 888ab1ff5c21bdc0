#include "control/reply.hpp"

#include <utility>

#include "control/protocol.hpp"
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

Reply switchReply(const Answer<bool>& on) {
  return on ? Reply{{"ok", true}, {"on", *on}} : refusal(on.error());
}

Reply locationsReply(const Answer<std::vector<Location>>& locations) {
  if (!locations) return refusal(locations.error());
  Reply list = Reply::array();
  for (const Location& l : *locations)
    list.push_back({{"id", l.id}, {"usable", l.usable && validToken(l.id, LOC_MAX, LOC_EXTRA)}});
  Reply reply;
  reply["ok"] = true;
  reply["locations"] = std::move(list);
  return reply;
}

}  // namespace quillmar
