#include "tunnel/kept_state.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/host.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// The keys of a connect request's options, so that the options read back as a connect reads them.
json optsJson(const Opts& o) {
  return json{{"cleanweb", o.cleanweb},        {"webblock", o.webblock},
              {"discover_lan", o.discoverLan}, {"small_packets", o.smallPackets},
              {"killswitch", o.killswitch},    {"bypass_apps", o.bypass}};
}

// What is wrong with the file `st` describes, for a file only the daemon may have written; empty when
// nothing is. Its installation id is the user's credential.
std::string untrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " names";
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return "open to group or others";
  return {};
}

const json* stringMember(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value : nullptr;
}

// The kept state `document` holds, its member "reached" aside; none when it is not one.
std::optional<KeptState> stateIn(const json& document) {
  if (!document.is_object()) return std::nullopt;
  const json* killswitch = member(document, "killswitch");
  const json* failed = member(document, "failedResumes");
  if (!killswitch || !killswitch->is_boolean() || !failed || !failed->is_number_integer())
    return std::nullopt;
  // Absent from the files of the versions before lockdown.
  const json* lockdown = member(document, "lockdown");
  if (lockdown && !lockdown->is_boolean()) return std::nullopt;
  KeptState kept{.killswitch = killswitch->get<bool>(),
                 .lockdown = lockdown && lockdown->get<bool>(),
                 .failedResumes = failed->get<int>()};
  if (kept.failedResumes < 0) return std::nullopt;
  const json* connection = member(document, "connection");
  if (!connection || connection->is_null()) return kept;
  if (!connection->is_object()) return std::nullopt;
  const json* iid = stringMember(*connection, "iid");
  const json* loc = stringMember(*connection, "loc");
  const json* since = member(*connection, "since");
  const json* opts = member(*connection, "opts");
  if (!iid || !loc || !since || !since->is_number_integer() || !opts || !opts->is_object())
    return std::nullopt;
  kept.connection = WantedConnection{.iid = iid->get<std::string>(),
                                     .loc = loc->get<std::string>(),
                                     .opts = Opts::from(opts),
                                     .since = since->get<std::int64_t>()};
  return kept;
}

// The address of the member "reached" of the kept state `document`; none when it is missing or
// null. It goes into the firewall rules, so anything but an IPv4 address and a port is refused.
Outcome<std::optional<Endpoint>> reachedIn(const json& document) {
  const json* reached = member(document, "reached");
  if (!reached || reached->is_null()) return std::optional<Endpoint>{};
  const json* ip = reached->is_object() ? stringMember(*reached, "ip") : nullptr;
  const json* port = reached->is_object() ? member(*reached, "port") : nullptr;
  if (!ip || !dottedQuad(ip->get<std::string>()) || !port || !port->is_number_integer())
    return Failure{"not an IPv4 address and a port"};
  const std::int64_t number = port->get<std::int64_t>();
  if (number <= 0 || number > 65535) return Failure{"port " + std::to_string(number) + " out of range"};
  return std::optional<Endpoint>{Endpoint{ip->get<std::string>(), number}};
}

}  // namespace

std::string renderKeptState(const KeptState& kept) {
  json document{{"killswitch", kept.killswitch},
                {"lockdown", kept.lockdown},
                {"failedResumes", kept.failedResumes},
                {"block", kept.blockAfterEnd()},
                {"connection", nullptr}};
  const auto& r = kept.reached;
  document["reached"] = r ? json{{"ip", r->host}, {"port", r->port}} : json(nullptr);
  if (const auto& c = kept.connection)
    document["connection"] = {
        {"iid", c->iid}, {"loc", c->loc}, {"since", c->since}, {"opts", optsJson(c->opts)}};
  // The ids come from requests: a byte that is not UTF-8 is written replaced rather than refused.
  return document.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

KeptState readKeptState(const std::string& path) {
  const Fd fd = openRegular(path);
  struct stat st {};
  if (!fd) {
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0)
      log("kept state " + path + " ignored: not a regular file", LogLevel::warning);
    return {};
  }
  if (::fstat(fd.get(), &st) != 0) return {};
  if (const std::string wrong = untrusted(st); !wrong.empty()) {
    log("kept state " + path + " ignored: " + wrong, LogLevel::warning);
    return {};
  }
  const json document = json::parse(readAll(fd.get()), nullptr, false);
  std::optional<KeptState> kept = stateIn(document);
  if (!kept) {
    log("kept state " + path + " ignored: not a kept state", LogLevel::warning);
    return {};
  }
  // The rest of the state holds without it: a block then lets out no server list.
  if (const Outcome<std::optional<Endpoint>> reached = reachedIn(document); reached)
    kept->reached = *reached;
  else
    log("kept state " + path + ": the server list's address is ignored: " + reached.error(),
        LogLevel::warning);
  return *kept;
}

void KeptStateFile::keep(const KeptState& kept) {
  std::lock_guard g(lock);
  if (sealed || written == kept) return;
  write(kept);
}

void KeptStateFile::seal(const KeptState& kept) {
  std::lock_guard g(lock);
  sealed = true;
  if (written != kept) write(kept);
}

void KeptStateFile::write(const KeptState& kept) {
  if (const Outcome<Fd> replaced = replaceFile(path, renderKeptState(kept), 0600); !replaced) {
    log("kept state not written: " + replaced.error(), LogLevel::failure);
    written.reset();  // written again at the next change
    return;
  }
  written = kept;
}

}  // namespace quillmar
