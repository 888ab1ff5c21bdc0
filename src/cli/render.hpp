#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "control/protocol.hpp"
#include "control/reply.hpp"

namespace quillmar::cli {

// The human form of the daemon's replies. Members that are missing or of the wrong kind read as
// false, 0 or empty, as the daemon itself reads requests.

// Two lines: the connection (location, since when in local time, for how long, whether the
// engine is being restarted) and the kill switch; a third when `lockdown`, the "lockdown" reply
// (none when the helper did not give it), says it is on. `now` is the current time.
std::string statusText(const Reply& status, std::time_t now, const std::optional<Reply>& lockdown);

// What `status -v` adds: the helper's version from `status`, the tun interface from `logs`, the
// "logs" reply, and lockdown's state from `lockdown` when it is off (each none when the helper did
// not give it).
std::string detailsText(const Reply& status, const std::optional<Reply>& logs,
                        const std::optional<Reply>& lockdown);

// What switching lockdown reports: the state set, and what it does when on.
std::string lockdownSetText(bool on);

// What switching the kill switch reports: the state set and, when `status` (asked afterwards, none
// if it could not be) shows no connection, that the state is not in force.
std::string killswitchSetText(bool on, const std::optional<Reply>& status);

// A length of time in its two largest units: "42s", "5m 3s", "2h 5m", "3d 4h".
std::string durationText(std::int64_t seconds);

enum class LogChoice { both, engine, helper };

// The tails of the "logs" reply, the last `most` lines of each; with both, each under a heading.
std::string logsText(const Reply& logs, LogChoice choice, std::size_t most = TAIL_LINES);

// The "locations" reply: one location id a line, in the list's order, each that a connect cannot
// use followed by " (unavailable)"; a line that says so when there is none.
std::string locationsText(const Reply& locations);

// "kill switch on" or "kill switch off".
std::string killswitchText(bool on);

bool boolMember(const Reply& reply, const char* key);
std::string textMember(const Reply& reply, const char* key);
// A text member as a terminal may show it, on one line (see printable).
std::string shownMember(const Reply& reply, const char* key);

}  // namespace quillmar::cli
