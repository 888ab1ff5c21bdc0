/*
 * Builds the engine's JSON for one connection: a tun inbound takes in traffic, the route rules
 * sort it, and what no rule settles goes to the SOCKS outbound. Tags join the parts, so "proxy"
 * and "direct" must match wherever they are named.
 */
#include "config/engine_config.hpp"

namespace quillmar {
namespace {

using nlohmann::json;

// Order matters. Sniffing comes first because the "dns" protocol match depends on it, and the LAN
// and bypass exceptions precede the UDP rejection so that their UDP still goes out directly.
json rules(const Opts& o) {
  json list = json::array({
      {{"action", "sniff"}},
      {{"protocol", "dns"}, {"action", "hijack-dns"}},
      {{"port", 53}, {"action", "hijack-dns"}},
      {{"ip_version", 6}, {"action", "reject"}},
  });
  if (o.discoverLan) list.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  if (!o.bypass.empty()) list.push_back({{"process_name", o.bypass}, {"outbound", "direct"}});
  list.push_back({{"network", "udp"}, {"action", "reject"}});
  return list;
}

// webblock wins when both options are set.
const char* resolver(const Opts& o) {
  if (o.webblock) return "94.140.14.15";
  if (o.cleanweb) return "94.140.14.14";
  return "1.1.1.1";
}

}  // namespace

json engineConfig(const std::string& host, std::int64_t port, const std::string& user,
                  const std::string& pass, const Opts& o) {
  const json dnsServer = {{"type", "tcp"}, {"tag", "remote"}, {"server", resolver(o)}, {"detour", "proxy"}};
  const json tun = {{"type", "tun"},
                    {"tag", "tun-in"},
                    {"address", json::array({std::string(TUN_ADDRESS) + "/30"})},
                    {"mtu", o.smallPackets ? 1280 : 1500},
                    {"auto_route", true},
                    {"strict_route", false},
                    {"stack", "gvisor"}};
  const json proxy = {{"type", "socks"}, {"tag", "proxy"},   {"server", host},  {"server_port", port},
                      {"version", "5"},  {"username", user}, {"password", pass}};
  const json direct = {{"type", "direct"}, {"tag", "direct"}};
  return {
      {"log", {{"level", "warn"}}},
      {"dns", {{"servers", json::array({dnsServer})}, {"strategy", "ipv4_only"}}},
      {"inbounds", json::array({tun})},
      {"outbounds", json::array({proxy, direct})},
      {"route", {{"rules", rules(o)}, {"final", "proxy"}, {"auto_detect_interface", true}}},
  };
}

}  // namespace quillmar
