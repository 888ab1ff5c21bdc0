#include "control/dispatcher.hpp"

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

// Who may ask for a command: anyone who reaches the port, or only those the access rule permits
// (asked before the arguments are read, so a peer that may not ask learns nothing from the reply).
enum class Asker { anyone, permitted };
// Where a command runs: on the calling thread; queued for the serial work executor, so that a
// connection that waits for it holds no I/O thread; or on the blocking pool, for what reads files
// or waits for a tool.
enum class Place { here, work, blocking };

// A command's work, made from its request; none when the request's arguments are bad.
using MadeJob = std::optional<CommandQueue::Job>;
using MakeJob = MadeJob (*)(const nlohmann::json& request, TunnelCommands& tunnel, const Settings& settings);
using PlaceOf = Place (*)(const nlohmann::json& request);

template <Place P>
Place always(const nlohmann::json&) {
  return P;
}

struct Command {
  std::string_view name;
  Asker asker;
  PlaceOf place;
  Joining joining;  // for those run on the work executor
  MakeJob job;
};

Reply logsReply(TunnelCommands& tunnel, const Settings& settings) {
  return Reply{{"ok", true},
               {"sb", tail(settings, ENGINE_LOG_FILE)},
               {"helper", tail(settings, HELPER_LOG_FILE)},
               {"tun", tunnel.tunInterface().value_or("")}};
}

// The jobs of the commands; the request is read here, on the calling thread.
MadeJob statusJob(const nlohmann::json&, TunnelCommands& t, const Settings&) {
  return [&t] { return statusReply(t.status()); };
}

MadeJob connectJob(const nlohmann::json& request, TunnelCommands& t, const Settings&) {
  const std::string* iid = token(request, "iid", IID_MAX);
  const std::string* loc = token(request, "loc", LOC_MAX, LOC_EXTRA);
  if (!iid || !loc) return std::nullopt;
  const nlohmann::json* opts = member(request, "opts");
  const Opts o = Opts::from(opts && opts->is_object() ? opts : nullptr);
  return [&t, iid = *iid, loc = *loc, o] { return doneReply(t.connect(iid, loc, o)); };
}

MadeJob locationsJob(const nlohmann::json& request, TunnelCommands& t, const Settings&) {
  const std::string* iid = token(request, "iid", IID_MAX);
  if (!iid) return std::nullopt;
  return [&t, iid = *iid] { return locationsReply(t.locations(iid)); };
}

MadeJob logsJob(const nlohmann::json&, TunnelCommands& t, const Settings& s) {
  return [&t, &s] { return logsReply(t, s); };
}

MadeJob disconnectJob(const nlohmann::json&, TunnelCommands& t, const Settings&) {
  return [&t] {
    t.disconnect();
    return okReply();
  };
}

MadeJob killswitchJob(const nlohmann::json& request, TunnelCommands& t, const Settings&) {
  const bool wanted = jsonTrue(member(request, "on"));
  return [&t, wanted] { return switchReply(t.setKillswitch(wanted)); };
}

// Without "on" it only tells, and waits for nothing. A mistyped "on" must not lift lockdown.
MadeJob lockdownJob(const nlohmann::json& request, TunnelCommands& t, const Settings&) {
  const nlohmann::json* on = member(request, "on");
  if (!on) return [&t] { return switchReply(t.lockdown()); };
  if (!on->is_boolean()) return std::nullopt;
  return [&t, wanted = on->get<bool>()] { return switchReply(t.setLockdown(wanted)); };
}

Place lockdownPlace(const nlohmann::json& request) {
  return member(request, "on") ? Place::work : Place::here;
}

// Every command of the protocol; a new command is one row.
constexpr Command COMMANDS[] = {
    {"status", Asker::anyone, always<Place::here>, Joining::behindTheOthers, statusJob},
    {"connect", Asker::permitted, always<Place::work>, Joining::replacingItsKind, connectJob},
    {"logs", Asker::permitted, always<Place::blocking>, Joining::behindTheOthers, logsJob},
    {"disconnect", Asker::permitted, always<Place::work>, Joining::behindTheOthers, disconnectJob},
    {"killswitch", Asker::permitted, always<Place::work>, Joining::behindTheOthers, killswitchJob},
    // On the work executor: the directory, which a connect uses there, is the tunnel's.
    {"locations", Asker::permitted, always<Place::work>, Joining::behindTheOthers, locationsJob},
    {"lockdown", Asker::permitted, lockdownPlace, Joining::behindTheOthers, lockdownJob},
};

const Command* commandNamed(std::string_view name) {
  for (const Command& command : COMMANDS)
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(const Settings& s, TunnelCommands& t, asio::any_io_executor w, asio::any_io_executor b)
    : settings(s), tunnel(t), queue(std::move(w)), blockingQueue(std::move(b)), access(s.controlGroup) {}

void Dispatcher::dispatchCommand(std::string_view data, const Peer& peer, Done done, Starts starts) const {
  if (holdsNul(data)) return done(refusal(BAD_REQUEST));
  const auto request = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return done(refusal(BAD_REQUEST));
  const nlohmann::json* cmd = member(request, "cmd");
  if (!cmd || !cmd->is_string()) return done(refusal(BAD_REQUEST));
  const auto& name = cmd->get_ref<const std::string&>();

  const Command* command = commandNamed(name);
  if (!command) return done(refusal(UNKNOWN_COMMAND));
  if (command->asker == Asker::permitted && !access.permits(peer, name)) return done(refusal(NOT_PERMITTED));
  std::optional<CommandQueue::Job> job = command->job(request, tunnel, settings);
  if (!job) return done(refusal(BAD_REQUEST));
  const Place place = command->place(request);
  if (place == Place::here) {
    if (!starts || starts()) done((*job)());
    return;
  }
  const std::optional<uid_t> uid = peer.uid();
  const auto lane = uid && access.servedFirst(*uid) ? CommandQueue::Lane::first : CommandQueue::Lane::others;
  CommandQueue& waiting = place == Place::work ? queue : blockingQueue;
  waiting.push(command->joining, lane, std::move(*job), std::move(done), std::move(starts));
}

}  // namespace quillmar
