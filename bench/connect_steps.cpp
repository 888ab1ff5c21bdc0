// Where a connect's time goes beyond its fixed settling, step by step, with the daemon's own code
// and the real tools: the server-list fetch with its TLS handshake, writing the engine's files,
// the engine's spawn, the look for the tun interface and the rules load. Each step 5 times, the
// median; the first fetch, which alone makes a connection and a TLS handshake, once.
//
//   connect_steps API CA_FILE BASE     prints "STEP=MS" lines
// BASE holds the engine as BASE/sing-box and the run directory BASE/run.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/engine_config.hpp"
#include "config/opts.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using namespace quillmar;

double medianMs(const std::function<void()>& step, int times = 5,
                std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) {
    std::this_thread::sleep_for(gap);
    const auto begin = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: connect_steps API CA_FILE BASE\n");
    return 2;
  }
  Settings s = settingsFor(argv[3]);
  s.api = argv[1];
  s.caFile = argv[2];
  s.firewall = FirewallKind::nft;
  initHttp();

  ServerDirectory servers(s);
  // The first fetch opens the connection and makes the TLS handshake; later ones reuse both.
  std::printf("fetch_first=%.1f\n", medianMs([&] { servers.fetchServers("bench"); }, 1));
  // A second apart, as connects come: back to back, the list server's small writes would wait
  // for delayed acknowledgements that an idle connection does not delay.
  std::printf("fetch=%.1f\n", medianMs([&] { servers.fetchServers("bench"); }, 5, std::chrono::seconds(1)));
  const std::string config =
      engineConfig("198.51.100.7", 1080, "bench", "bench", Opts::from(nullptr)).dump(2);
  std::printf("files=%.1f\n", medianMs([&] {
                replaceFile(s.run + "/cfg.json", config, 0600);
                replaceFile(s.run + "/sb.log", {}, 0644);
              }));
  std::printf("spawn=%.1f\n", medianMs([&] {
                const auto engine =
                    Child::spawn({s.singbox, {"run", "-c", s.run + "/cfg.json"}, std::nullopt, s.run, -1});
                if (engine) {
                  (*engine)->signal(SIGKILL);
                  (*engine)->wait();
                }
              }));
  const Tunnel tunnel(s, runTool);
  std::printf("listing=%.1f\n", medianMs([&] { tunnel.tunInterface(); }));
  const auto filter = firewall::makeBackend(s, runTool);
  std::printf(
      "rules=%.1f\n", medianMs([&] {
        filter->load(
            {.killswitch = true, .tun = "tun0", .serverIP = "198.51.100.7", .lan = false, .serverList = {}});
      }));
  filter->remove();
  // What the settling's fifteen waits, each to its mark 100 ms after the one before, take beyond
  // their 1.5 s on this machine.
  std::printf("oversleep=%.1f\n",
              medianMs([] {
                const auto begin = std::chrono::steady_clock::now();
                for (int i = 1; i <= 15; ++i)
                  std::this_thread::sleep_until(begin + i * std::chrono::milliseconds(100));
              }) - 1500);
  return 0;
}
