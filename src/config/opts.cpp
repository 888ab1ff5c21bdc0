#include "config/opts.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

std::vector<std::string> bypassList(const nlohmann::json* apps) {
  std::vector<std::string> out;
  if (!apps || !apps->is_array()) return out;
  for (const auto& app : *apps) {
    // The cap counts accepted names, not entries read: of 250 entries with 60 invalid, all 190
    // valid ones are kept.
    if (out.size() == MAX_BYPASS) break;
    if (app.is_string() && validBypassName(app.get_ref<const std::string&>()))
      out.push_back(app.get<std::string>());
  }
  return out;
}

}  // namespace

// Counted in characters as the user sees them, so a name in any script gets the same room.
bool validBypassName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos && graphemeCount(name) <= MAX_BYPASS_NAME;
}

Opts Opts::from(const nlohmann::json* options) {
  Opts o;
  if (!options) return o;
  o.cleanweb = jsonTrue(member(*options, "cleanweb"));
  o.webblock = jsonTrue(member(*options, "webblock"));
  o.discoverLan = jsonTrue(member(*options, "discover_lan"));
  o.smallPackets = jsonTrue(member(*options, "small_packets"));
  o.killswitch = jsonTrue(member(*options, "killswitch"));
  o.bypass = bypassList(member(*options, "bypass_apps"));
  return o;
}

bool jsonTrue(const nlohmann::json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Compared as a double, so 1 and 1.0 are both true, while 2 and the string "1" are false.
  return value->is_number() && value->get<double>() == 1.0;
}

}  // namespace quillmar
