// Stand-in for the sing-box engine, for tests and demos: it keeps the part of the engine's
// contract that the daemon relies on, and lets the test choose how it misbehaves.
//
//   quillmar-standin-engine run -c PATH
//
// Install a copy of it as BASE + "/sing-box", so that its command line holds the engine
// path followed by " run". Any other arguments print a usage line and exit 2.
//
// The daemon passes the engine nothing but HOME and PATH, so the test talks to the stand-in
// through files in its working directory (the run directory):
//
//   standin.mode    Optional. Its first line selects the behaviour; missing or empty is normal.
//     normal             Brings up the tun device, prints start-up lines, runs until SIGTERM,
//                        then prints a closing line and exits 0.
//     notun [ignoreterm] The same without a tun device; with "ignoreterm" as below.
//     ignoreterm         As normal, but ignores SIGTERM: only SIGKILL ends it.
//     fail               Prints the rest of standin.mode after its first line, byte for byte
//                        (when there is none, a coloured FATAL line) and exits 1 at once,
//                        before it reads PATH.
//     dieafter S [once]  As normal, but exits 1 after a FATAL line S seconds (decimals allowed)
//                        after it started. With "once" only while standin.died does not exist:
//                        the run that is going to die creates it, so later runs behave as normal.
//
//   standin.record  Written by every run first thing, replaced atomically, once its signal
//                   handling is in place (a test that sees it may signal the stand-in). A JSON
//                   object: "args" (the arguments after the program name), "env" (the
//                   environment, "NAME=value" texts), "cwd", "pid" and "interfaces" (the names of
//                   the network interfaces that existed when it started, sorted).
//
// PATH must hold a JSON document, else a FATAL line and exit 1. The tun device carries
// inbounds[0].address[0] when that is text (an IPv4 address with prefix length), else
// 172.19.0.1/30. It is opened through /dev/net/tun and is not persistent, so it vanishes with the
// process; failing to set it up gives a FATAL line and exit 1.
//
// Output goes to standard output, the level of each line coloured with ANSI escape sequences, as
// the real engine does even into a file. Every run ends by itself after 600 s, so a stand-in left
// behind by a crashed test does not stay for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr double kLifetimeSeconds = 600;
constexpr char kDefaultFailure[] =
    "\x1b[31mFATAL\x1b[0m[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: "
    "operation not permitted\n";

void writeOut(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void say(const char* level, int colour, const std::string& text) {
  writeOut("\x1b[" + std::to_string(colour) + "m" + level + "\x1b[0m[0000] " + text + "\n");
}

void info(const std::string& text) { say("INFO", 36, text); }

[[noreturn]] void fatal(const std::string& text) {
  say("FATAL", 31, text);
  std::exit(1);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Mode {
  std::string name = "normal";
  double seconds = 0;  // dieafter
  bool once = false;   // dieafter
  bool ignoreTerm = false;
  std::string rest;  // fail: what to print
};

Mode readMode() {
  const std::string text = readFile("standin.mode");
  const std::size_t eol = text.find('\n');
  Mode m;
  if (eol != std::string::npos) m.rest = text.substr(eol + 1);
  std::istringstream first(text.substr(0, eol));
  std::string word;
  if (first >> word) m.name = word;
  if (m.name == "dieafter") {
    first >> m.seconds;
    m.once = (first >> word) && word == "once";
  }
  m.ignoreTerm = m.name == "ignoreterm" || (m.name == "notun" && (first >> word) && word == "ignoreterm");
  return m;
}

std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_name; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void record(int argc, char** argv) {
  json r;
  r["args"] = std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  r["env"] = env;
  std::error_code ec;
  r["cwd"] = fs::current_path(ec).string();
  r["pid"] = ::getpid();
  r["interfaces"] = interfaces();
  std::ofstream("standin.record.new") << r.dump() << '\n';
  fs::rename("standin.record.new", "standin.record", ec);
}

std::string tunAddress(const std::string& configPath) {
  const std::string text = readFile(configPath);
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) fatal("decode config at " + configPath + ": invalid JSON");
  try {
    const json& a = doc.at(json::json_pointer("/inbounds/0/address/0"));
    if (a.is_string()) return a.get<std::string>();
  } catch (const json::exception&) {
  }
  return "172.19.0.1/30";
}

void setInterface(int sock, unsigned long request, ifreq& ifr, const char* what) {
  if (::ioctl(sock, request, &ifr) != 0)
    fatal(std::string("configure tun interface: ") + what + ": " + std::strerror(errno));
}

void setAddress(ifreq& ifr, in_addr_t address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
}

// Opens the tun device with `cidr` on it and brings it up; returns its name. The descriptor stays
// open until the process ends, and the device with it.
std::string openTun(const std::string& cidr) {
  const std::size_t slash = cidr.find('/');
  in_addr address{};
  int prefix = -1;
  if (slash != std::string::npos) prefix = std::atoi(cidr.c_str() + slash + 1);
  if (prefix < 0 || prefix > 32 || ::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &address) != 1)
    fatal("parse tun address: " + cidr);

  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) fatal(std::string("open tun interface: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  setInterface(tun, TUNSETIFF, ifr, "create");
  const std::string name = ifr.ifr_name;

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) fatal(std::string("configure tun interface: ") + std::strerror(errno));
  setAddress(ifr, address.s_addr);
  setInterface(sock, SIOCSIFADDR, ifr, "address");
  setAddress(ifr, prefix == 0 ? 0 : htonl(~0u << (32 - prefix)));
  setInterface(sock, SIOCSIFNETMASK, ifr, "netmask");
  setInterface(sock, SIOCGIFFLAGS, ifr, "flags");
  ifr.ifr_flags |= IFF_UP;
  setInterface(sock, SIOCSIFFLAGS, ifr, "up");
  ::close(sock);
  return name;
}

// Waits up to `seconds` for SIGTERM (blocked, or ignored in ignoreterm mode); whether it came.
bool awaitTerm(double seconds) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                static_cast<long>(left.count() % 1'000'000'000)};
    if (::sigtimedwait(&term, nullptr, &ts) == SIGTERM) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: %s run -c PATH\n", argv[0]);
    return 2;
  }
  Mode mode = readMode();
  if (mode.ignoreTerm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  record(argc, argv);

  if (mode.name == "fail") {
    writeOut(mode.rest.empty() ? kDefaultFailure : mode.rest);
    return 1;
  }
  bool dies = mode.name == "dieafter";
  if (dies && mode.once) {
    std::error_code ec;
    dies = !fs::exists("standin.died", ec);
    if (dies) std::ofstream("standin.died").put('\n');
  }

  const std::string address = tunAddress(argv[3]);
  info("sing-box stand-in (mode " + mode.name + ")");
  if (mode.name != "notun") info("inbound/tun[tun-in]: started at " + openTun(address) + " with " + address);
  info("sing-box started");

  if (awaitTerm(dies ? mode.seconds : kLifetimeSeconds)) {
    info("sing-box closing");
    return 0;
  }
  if (dies) fatal("router: engine crashed");
  return 0;
}
