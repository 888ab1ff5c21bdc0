// A seeded run of random requests and random faults against the tunnel, on both backends: real
// nftables with real probes through a peer namespace, and pf through the stand-in that keeps pf's
// state as xnu does. Clients on several threads send connects (to a location that works and to
// one that does not), disconnects and kill-switch changes, one at a time as the work executor
// runs them, while the watchdog runs and faults are injected: a firewall step that fails or takes
// its time, an engine that fails to start, brings up no tun or dies, a server list that fails or
// trickles, another program's `pfctl -d`. Throughout, a sampler compares the status with what the
// packet filter holds.
//
// QUILLMAR_FAULT_SEEDS (a comma-separated list, default "1") and QUILLMAR_FAULT_SECONDS (per seed
// and backend, default 15) make it longer; scripts/fault-run sets them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/opts.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"
#include "support/faulty_filter.hpp"
#include "support/https_fixture.hpp"
#include "support/peer_network.hpp"
#include "support/pf_kernel.hpp"
#include "support/support.hpp"
#include "tunnel/standin.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {

// How the test's name and its parameter read.
static void PrintTo(FirewallKind kind, std::ostream* os) {
  *os << (kind == FirewallKind::nft ? "nftables" : "pf");
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::kOther;
using test::kProxy;

constexpr ObfKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr int kClients = 3;

std::vector<unsigned> seeds() {
  const char* given = std::getenv("QUILLMAR_FAULT_SEEDS");
  std::vector<unsigned> list;
  std::istringstream in(given ? given : "1");
  for (std::string seed; std::getline(in, seed, ',');)
    list.push_back(static_cast<unsigned>(std::stoul(seed)));
  return list;
}

std::chrono::seconds secondsPerSeed() {
  const char* given = std::getenv("QUILLMAR_FAULT_SECONDS");
  return std::chrono::seconds(given ? std::stoi(given) : 15);
}

// What a status claims of the packet filter, and what the filter holds, in the same terms.
enum class Protection { none, ipv6Only, killswitch, block };
const char* nameOf(Protection p) {
  static const char* const names[] = {"none", "IPv6 refused", "kill switch", "block"};
  return names[static_cast<int>(p)];
}
bool blocks(Protection p) { return p == Protection::killswitch || p == Protection::block; }

Protection claimed(const TunnelStatus& s) {
  switch (s.phase) {
    case Phase::disconnected:
      return Protection::none;
    case Phase::blocking:
      return Protection::block;
    default:
      return s.killswitch ? Protection::killswitch : Protection::ipv6Only;
  }
}

// The packet filter as the run sees it, and whether it is enforced (pf: enabled with exactly one
// live reference of the helper's while rules are loaded, none while not).
struct Held {
  Protection protection;
  bool enforced;
  std::string detail;
};

class FaultRun : public test::PeerNetwork, public ::testing::WithParamInterface<FirewallKind> {
 protected:
  void SetUp() override {
    PeerNetwork::SetUp();
    initHttp();
    const json servers = {{"px", test::scramble("alice:secret", kKey)},
                          {"proxy_host", kProxy},
                          {"servers", {{{"id", "de-fra"}, {"socks_port", 1080}}}}};
    goodList = {
        .status = 200, .body = servers.dump(), .headers = {}, .delay = {}, .close = false, .trickle = {}};
    list.setReply(goodList);
  }

  // One seed's run on the backend `kind`; the number of disagreements.
  int run(FirewallKind kind, unsigned seed) {
    const test::TempDir base;
    Settings s = settingsFor(base.str() + "/base");
    s.api = list.url();
    s.caFile = list.caFile();
    s.obfKey = kKey;
    s.fetchIdle = 2000ms;
    s.firewall = kind;
    s.tools = {.pfctl = test::installPfKernel(base.path()),
               .ifconfig = "/usr/bin/true",
               .pkill = "/usr/bin/true",
               .pgrep = "/usr/bin/false"};
    test::installStandin(s);
    const test::PfKernel pf{base.path() / "pf"};
    auto owned = std::make_unique<test::FaultyFilter>(firewall::makeBackend(s, runTool));
    test::FaultyFilter& filter = *owned;
    Tunnel tunnel(s, runTool, std::move(owned));

    std::mutex work;  // one operation at a time, as on the work executor
    std::atomic<bool> done{false};
    std::atomic<int> steps{0}, faults{0}, judged{0}, disagreements{0};
    // Another program's pfctl -d stops pf under the helper's rules, which only the helper's next
    // step that works can mend: the generation it was seen at, after which such a step must start.
    std::atomic<long> stoppedAt{-1};
    const auto stop = std::chrono::steady_clock::now() + secondsPerSeed();
    std::mutex print;
    const auto say = [&](const std::string& line) {
      std::lock_guard g(print);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };

    const auto held = [&]() -> Held {
      if (kind == FirewallKind::nft) {
        const auto listed = runTool(test::kNft, {"list", "table", "inet", "quillmar"});
        if (!listed || listed->status != 0) return {Protection::none, true, "no table"};
        const std::string& t = listed->output;
        if (t.find("drop comment") == std::string::npos) return {Protection::ipv6Only, true, t};
        return {t.find("the proxy server") != std::string::npos ? Protection::killswitch : Protection::block,
                true, t};
      }
      const std::string anchor = pf.anchor();
      const int refs = pf.references();
      const std::string detail = "enabled " + std::to_string(pf.enabled()) + ", helper references " +
                                 std::to_string(refs) + ", anchor:\n" + anchor;
      if (anchor.empty()) return {Protection::none, refs == 0, detail};
      const bool enforced = pf.enabled() && refs == 1;
      if (anchor.find("block drop out") == std::string::npos) return {Protection::ipv6Only, enforced, detail};
      return {anchor.find("pass out quick inet to ") != std::string::npos ? Protection::killswitch
                                                                          : Protection::block,
              enforced, detail};
    };

    std::thread sampler([&] {
      for (int round = 0; !done; ++round) {
        const long g1 = filter.generation;
        const bool lockdown = tunnel.lockdown();
        const TunnelStatus s1 = tunnel.status();
        const Held h = held();
        const bool lenient = filter.lastFailed;
        // Real traffic, every few rounds: a probe to an outside address of the peer.
        const bool probe = kind == FirewallKind::nft && blocks(claimed(s1)) && round % 4 == 0;
        const std::string reached = probe ? test::reach(kOther) : "";
        const TunnelStatus s2 = tunnel.status();
        std::this_thread::sleep_for(20ms);
        const TunnelStatus s3 = tunnel.status();
        const bool stillLockdown = tunnel.lockdown();
        const long g2 = filter.generation;
        // A step ran, or a state was committed, while it looked: nothing to judge.
        if (g1 != g2 || g1 % 2 != 0 || !(s1 == s2) || !(s2 == s3) || lockdown != stillLockdown) continue;
        ++judged;
        const Protection claim = claimed(s1);
        // After a failed step the rules of before stay: the status may claim less than is in force,
        // never more.
        bool agrees = lenient ? (!blocks(claim) || blocks(h.protection)) : claim == h.protection;
        if (h.protection != Protection::none || !lenient)
          agrees = agrees && (h.enforced || filter.lastSucceeded <= stoppedAt);
        if (probe) agrees = agrees && reached == "no answer";
        // Under lockdown nothing gets out but through a tunnel, whatever failed.
        if (lockdown) agrees = agrees && blocks(h.protection);
        if (agrees) continue;
        ++disagreements;
        say("DISAGREEMENT seed " + std::to_string(seed) + " step " + std::to_string(steps.load()) +
            ": status " + nameOf(claim) + (lockdown ? " under lockdown" : "") + ", filter " +
            nameOf(h.protection) + (h.enforced ? "" : " (not enforced)") +
            (probe ? ", probe " + reached : "") + "\n" + h.detail);
      }
    });

    std::thread watchdog([&] {
      while (!done) {
        {
          std::lock_guard g(work);
          tunnel.watchdog();
        }
        std::this_thread::sleep_for(300ms);
      }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        std::mt19937 rng(seed * 1000 + static_cast<unsigned>(c));
        const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
        while (std::chrono::steady_clock::now() < stop) {
          const int step = ++steps;
          std::string fault;
          if (kind == FirewallKind::pf && chance(5)) {
            pf.other("-d");
            stoppedAt = filter.generation.load();
            fault = "pfctl -d by another program";
          }
          const json opts = {{"killswitch", chance(60)}, {"discover_lan", chance(30)}};
          const int action = static_cast<int>(rng() % 100);
          {
            std::lock_guard g(work);
            if (chance(15)) {
              filter.nextFails();
              fault += " firewall step fails";
            } else if (chance(10)) {
              filter.nextTakes(std::chrono::milliseconds(300 + rng() % 1200));
              fault += " firewall step is slow";
            }
            if (action < 45) {
              const int engineFault = static_cast<int>(rng() % 100);
              std::filesystem::remove(s.run + "/standin.died");
              if (engineFault < 10) {
                test::standinMode(s, "fail");
                fault += " engine fails to start";
              } else if (engineFault < 15) {
                test::standinMode(s, "notun");
                fault += " engine brings up no tun";
              } else if (engineFault < 30) {
                test::standinMode(s, "dieafter 1 once");
                fault += " engine dies";
              } else {
                test::standinMode(s, "normal");
              }
              if (chance(10)) {
                list.setReply(
                    {.status = 502, .body = "no", .headers = {}, .delay = {}, .close = false, .trickle = {}});
                fault += " server list fails";
              } else if (chance(5)) {
                test::HttpsReply slow = goodList;
                slow.trickle = 5ms;
                list.setReply(slow);
                fault += " server list trickles";
              }
              const Opts o = Opts::from(&opts);
              tunnel.connect("install-1", chance(15) ? "nowhere" : "de-fra", o);
              list.setReply(goodList);
            } else if (action < 60) {
              tunnel.disconnect();
            } else if (action < 68) {
              tunnel.setLockdown(chance(50));
            } else {
              tunnel.setKillswitch(chance(50));
            }
            filter.noFault();
          }
          if (!fault.empty()) {
            ++faults;
            say("seed " + std::to_string(seed) + " step " + std::to_string(step) + ":" + fault);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
        }
      });
    for (auto& c : clients) c.join();
    done = true;
    watchdog.join();
    sampler.join();
    {
      std::lock_guard g(work);
      tunnel.setLockdown(false);
      tunnel.disconnect();
    }
    say(std::string(kind == FirewallKind::nft ? "nftables" : "pf") + " seed " + std::to_string(seed) + ": " +
        std::to_string(steps) + " steps, " + std::to_string(faults) + " faults injected, " +
        std::to_string(judged) + " observations judged, " + std::to_string(disagreements) + " disagreements");
    EXPECT_GT(judged.load(), 0);
    return disagreements;
  }

  test::HttpsFixture list;
  test::HttpsReply goodList;
};

TEST_P(FaultRun, StatusAndFilterAgreeThroughRandomRequestsAndFaults) {
  for (const unsigned seed : seeds()) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(run(GetParam(), seed), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FaultRun, ::testing::Values(FirewallKind::nft, FirewallKind::pf),
                         [](const auto& kind) { return ::testing::PrintToString(kind.param); });

}  // namespace
}  // namespace quillmar
