#include "control/dispatcher.hpp"

#include <asio/post.hpp>
#include <utility>

#include "config/opts.hpp"
#include "control/protocol.hpp"
#include "control/tail.hpp"
#include "core/json.hpp"

namespace quillmar {
namespace {

// The member `key` when it is a string that `validToken` accepts with `max` and `extra`.
const std::string* token(const nlohmann::json& request, const char* key, std::ptrdiff_t max,
                         std::string_view extra = "") {
  const nlohmann::json* value = member(request, key);
  if (!value || !value->is_string()) return nullptr;
  const auto& s = value->get_ref<const std::string&>();
  return validToken(s, max, extra) ? &s : nullptr;
}

}  // namespace

Dispatcher::Dispatcher(const Settings& s, EngineCommands& e, asio::any_io_executor w, asio::any_io_executor b)
    : settings(s), engine(e), queue(std::move(w)), blocking(std::move(b)), access(s.controlGroup) {}

void Dispatcher::dispatchCommand(std::string_view data, const Peer& peer, Done done) const {
  if (holdsNul(data)) return done(refusal("bad request"));
  const auto request = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return done(refusal("bad request"));
  const nlohmann::json* cmd = member(request, "cmd");
  if (!cmd || !cmd->is_string()) return done(refusal("bad request"));
  const auto& name = cmd->get_ref<const std::string&>();

  // The engine-changing commands queue for `work` and answer from there, so a connection that
  // waits for one holds no I/O thread.
  const auto onWork = [&](auto job, bool connect = false) {
    queue.push(connect, std::move(job), std::move(done));
  };
  EngineCommands& e = engine;
  if (name == "status") return done(e.status());
  if (name != "connect" && name != "logs" && name != "disconnect" && name != "killswitch")
    return done(refusal("unknown command"));
  // Before the arguments are read, so a peer that may not ask learns nothing from the reply.
  if (!access.permits(peer, name)) return done(refusal("not permitted"));
  if (name == "connect") {
    const std::string* iid = token(request, "iid", IID_MAX);
    const std::string* loc = token(request, "loc", LOC_MAX, LOC_EXTRA);
    if (!iid || !loc) return done(refusal("bad request"));
    const nlohmann::json* opts = member(request, "opts");
    const Opts o = Opts::from(opts && opts->is_object() ? opts : nullptr);
    return onWork([&e, iid = *iid, loc = *loc, o] { return e.connect(iid, loc, o); }, true);
  }
  if (name == "logs") {
    ++blockingJobs;
    return asio::post(blocking, [this, done = std::move(done)] {
      done(logs());
      --blockingJobs;
    });
  }
  if (name == "disconnect") return onWork([&e] { return e.disconnect(); });
  // "killswitch", the one command left
  const bool wanted = jsonTrue(member(request, "on"));
  onWork([&e, wanted] { return e.setKillswitch(wanted); });
}

Reply Dispatcher::logs() const {
  return Reply{{"ok", true},
               {"sb", tail(settings, "sb.log")},
               {"helper", tail(settings, "helper.log")},
               {"tun", engine.tunInterface().value_or("")}};
}

}  // namespace quillmar
