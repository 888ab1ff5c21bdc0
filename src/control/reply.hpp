#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "core/location.hpp"
#include "core/outcome.hpp"
#include "core/tunnel_status.hpp"

namespace quillmar {

// A reply of the control protocol: a JSON object with "ok" and, when "ok" is false, "error".
using Reply = nlohmann::json;

// The dispatcher's own refusals; quillmarctl compares with these.
inline constexpr char BAD_REQUEST[] = "bad request";
inline constexpr char UNKNOWN_COMMAND[] = "unknown command";
inline constexpr char NOT_PERMITTED[] = "not permitted";

inline Reply okReply() { return Reply{{"ok", true}}; }
inline Reply refusal(std::string_view error) { return Reply{{"ok", false}, {"error", error}}; }

// The wire forms of what the tunnel answers: its status, a command's end ("ok", or the refusal
// with the failure's text), and the state of a switch (the kill switch, lockdown) once set.
Reply statusReply(TunnelStatus status);
Reply doneReply(const Answer<>& done);
Reply switchReply(const Answer<bool>& on);
// {"ok":true,"locations":[{"id":"de-fra","usable":true},...]}, in the list's order. An id that a
// connect request cannot carry is not usable, whatever its endpoint.
Reply locationsReply(const Answer<std::vector<Location>>& locations);

}  // namespace quillmar
