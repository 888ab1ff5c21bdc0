#include "cli/render.hpp"

#include <array>

#include "core/text.hpp"

namespace quillmar::cli {

bool boolMember(const Reply& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string textMember(const Reply& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string shownMember(const Reply& reply, const char* key) {
  return printable(textMember(reply, key), LineFeeds::escaped);
}

namespace {

std::int64_t integerMember(const Reply& reply, const char* key) {
  const auto it = reply.find(key);
  return it != reply.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string localTime(std::int64_t since) {
  const auto t = static_cast<std::time_t>(since);
  std::tm local{};
  std::array<char, 64> text{};
  if (!::localtime_r(&t, &local) ||
      std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S %Z", &local) == 0)
    return std::to_string(since);
  return text.data();
}

// The last `most` lines of `text`.
std::string_view lastLines(std::string_view text, std::size_t most) {
  std::size_t feed = text.size();  // the line feed before the lines taken so far
  for (std::size_t n = 0; n < most; ++n) {
    if (feed == 0 || (feed = text.rfind('\n', feed - 1)) == std::string_view::npos) return text;
  }
  return text.substr(feed + 1);
}

void appendSection(std::string& text, const char* name, bool headed, const std::string& whole,
                   std::size_t most) {
  const std::string_view tail = lastLines(whole, most);
  if (headed) text += std::string("--- ") + name + " ---\n";
  // Engines colour their output, and a line may hold anything: on a terminal it would recolour the
  // output or worse.
  text +=
      tail.empty() ? std::string("(the ") + name + " is empty)\n" : printable(tail, LineFeeds::kept) + "\n";
}

// The helper loads no rules while disconnected, and a connect sets the switch from its own
// option, so a switch that is on now may not be on for the next connection.
constexpr char NOT_IN_FORCE[] =
    " (in force only while connected; each connect sets it from its --killswitch)";

}  // namespace

std::string killswitchText(bool on) { return on ? "kill switch on" : "kill switch off"; }

std::string durationText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    std::int64_t length;
    const char* suffix;
  };
  static constexpr std::array<Unit, 4> units{{{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}}};
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (seconds < units[i].length) continue;
    const auto& next = units[i + 1];
    return std::to_string(seconds / units[i].length) + units[i].suffix + " " +
           std::to_string(seconds % units[i].length / next.length) + next.suffix;
  }
  return std::to_string(seconds) + "s";
}

std::string statusText(const Reply& status, std::time_t now, const std::optional<Reply>& lockdown) {
  const bool lockedDown = lockdown && boolMember(*lockdown, "on");
  if (boolMember(status, "connected")) {
    const std::int64_t since = integerMember(status, "since");
    std::string text = "connected to " + shownMember(status, "loc") + " since " + localTime(since) + " (" +
                       durationText(static_cast<std::int64_t>(now) - since) + ")";
    if (boolMember(status, "blocked")) text += ", restarting";
    return text + "\n" + killswitchText(boolMember(status, "killswitch")) + "\n" +
           (lockedDown ? "lockdown on\n" : "");
  }
  if (boolMember(status, "blocked"))
    return lockedDown ? "not connected\nlockdown on: traffic blocked while no connection is up"
                        " (quillmarctl lockdown off lifts it)\n"
                      // A connect that failed under the kill switch leaves traffic blocked until the
                      // user lifts it.
                      : "not connected\nkill switch on: traffic blocked since a connect failed"
                        " (connect, turn the kill switch off or disconnect to lift it)\n";
  const bool killswitch = boolMember(status, "killswitch");
  return "not connected\n" + killswitchText(killswitch) + (killswitch && !lockedDown ? NOT_IN_FORCE : "") +
         "\n" +
         (lockedDown ? "lockdown on, but its block is not in force (quillmarctl logs --helper tells why)\n"
                     : "");
}

std::string detailsText(const Reply& status, const std::optional<Reply>& logs,
                        const std::optional<Reply>& lockdown) {
  const std::string version = shownMember(status, "version");
  const std::string tun = logs ? shownMember(*logs, "tun") : std::string();
  std::string text = "helper version " + (version.empty() ? std::string("unknown") : version) +
                     "\ntun interface " +
                     (!logs         ? std::string("unknown (the helper did not show its logs)")
                      : tun.empty() ? std::string("none")
                                    : tun) +
                     "\n";
  // On, it is in the status's lines already.
  if (!lockdown) return text + "lockdown unknown (the helper did not say)\n";
  return boolMember(*lockdown, "on") ? text : text + "lockdown off\n";
}

std::string lockdownSetText(bool on) {
  return on ? "lockdown on: traffic is blocked whenever no connection is up, and every connection has the "
              "kill "
              "switch\n"
            : "lockdown off\n";
}

std::string killswitchSetText(bool on, const std::optional<Reply>& status) {
  // A block left by a failed connect is the kill switch in force without a connection.
  const bool idle = on && status && !boolMember(*status, "connected") && !boolMember(*status, "blocked");
  return killswitchText(on) + (idle ? NOT_IN_FORCE : "") + "\n";
}

std::string logsText(const Reply& logs, LogChoice choice, std::size_t most) {
  std::string text;
  const bool both = choice == LogChoice::both;
  if (choice != LogChoice::helper) appendSection(text, "engine log", both, textMember(logs, "sb"), most);
  if (choice != LogChoice::engine) appendSection(text, "helper log", both, textMember(logs, "helper"), most);
  return text;
}

std::string locationsText(const Reply& locations) {
  std::string text;
  const auto list = locations.find("locations");
  for (const Reply& location : list != locations.end() && list->is_array() ? *list : Reply::array()) {
    if (!location.is_object()) continue;
    // The ids are the server list's, which may hold anything.
    text += shownMember(location, "id") + (boolMember(location, "usable") ? "" : " (unavailable)") + "\n";
  }
  return text.empty() ? "the server list of this installation holds no location\n" : text;
}

}  // namespace quillmar::cli
