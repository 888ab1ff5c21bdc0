/*
 * Runs a Python HTTPS server as a child process and exchanges everything with it through files in
 * one temporary directory. The constructor puts the certificate, a default reply and empty logs
 * there before it starts the server, then waits for the file with the port. After that, setReply
 * swaps the reply files, and requests and connections parse the logs afresh on each call.
 */
#include "support/https_fixture.hpp"

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/tool.hpp"

namespace quillmar::test {
namespace {

// Self-signed, so cert.pem serves as its own CA file. The two alternative names let both url() and
// namedUrl() pass a host name check.
void makeCertificate(const std::filesystem::path& dir, const std::string& address) {
  const auto r = runTool("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-noenc", "-keyout", (dir / "key.pem").string(), "-out",
                          (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=" + address, "-addext",
                          "subjectAltName=IP:" + address + ",DNS:" + std::string(kHttpsFixtureName)});
  if (r->status != 0) throw std::runtime_error("openssl failed: " + r->output);
}

// Bounded: the server writes its port within a moment of starting, or has failed.
std::uint16_t awaitPort(const std::filesystem::path& file, Child& server) {
  // At most 100 looks 100 ms apart, about 10 seconds; a server that has ended cuts this short.
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(file)) return static_cast<std::uint16_t>(std::stoi(readFile(file)));
    if (!server.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("HTTPS fixture did not start");
}

// Renamed into place, so a request never reads half a file.
void replaceFile(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::path tmp = file;
  // `body` becomes `body.tmp` in the same directory, since a rename replaces its target atomically
  // only within one file system.
  tmp += ".tmp";
  writeFile(tmp, content);
  std::filesystem::rename(tmp, file);
}

}  // namespace

HttpsFixture::HttpsFixture() : HttpsFixture("", "127.0.0.1") {}

HttpsFixture::HttpsFixture(const std::string& netns, const std::string& address)
    : address_(address), caFile_((dir_.path() / "cert.pem").string()) {
  makeCertificate(dir_.path(), address_);
  setReply({});
  writeFile(dir_.path() / "requests.log", "");
  writeFile(dir_.path() / "connections.log", "");
  SpawnSpec launch;
  launch.path = "/usr/bin/python3";
  launch.args = {QUILLMAR_HTTPS_FIXTURE_SCRIPT, dir_.str(), "0", address_};
  // The old path must go into the arguments before it is overwritten: for `peer` the command is
  // /usr/sbin/ip netns exec peer /usr/bin/python3, then the script and its arguments.
  if (!netns.empty()) {
    // ip execs the server once it has joined the namespace: the child is the server itself.
    launch.args.insert(launch.args.begin(), {"netns", "exec", netns, launch.path});
    launch.path = "/usr/sbin/ip";
  }
  launch.env.emplace();
  server_ = launched(launch);
  try {
    port_ = awaitPort(dir_.path() / "port", *server_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the server is ended and reaped here.
    server_->signal(SIGKILL);
    server_->wait();
    throw;
  }
}

HttpsFixture::~HttpsFixture() {
  server_->signal(SIGKILL);
  server_->wait();
}

std::string HttpsFixture::url(const std::string& path) const {
  return "https://" + address_ + ":" + std::to_string(port_) + path;
}

std::string HttpsFixture::namedUrl(const std::string& path) const {
  return "https://" + std::string(kHttpsFixtureName) + ":" + std::to_string(port_) + path;
}

void HttpsFixture::setReply(const HttpsReply& reply) {
  // The body stays out of the JSON, whose dump() throws on invalid UTF-8, so it may hold any
  // bytes.
  replaceFile(dir_.path() / "body", reply.body);
  const nlohmann::json doc = {{"status", reply.status},
                              {"headers", reply.headers},
                              {"delay_ms", reply.delay.count()},
                              {"close", reply.close},
                              {"trickle_ms", reply.trickle.count()}};
  replaceFile(dir_.path() / "reply.json", doc.dump());
}

std::vector<std::string> HttpsFixture::requests() const {
  std::vector<std::string> targets;
  std::istringstream lines(readFile(dir_.path() / "requests.log"));
  for (std::string line; std::getline(lines, line);) targets.push_back(line);
  return targets;
}

std::vector<HttpsConnection> HttpsFixture::connections() const {
  std::vector<HttpsConnection> all;
  std::istringstream lines(readFile(dir_.path() / "connections.log"));
  // A line such as `51234 resumed` gives {51234, true}; any other second word gives false.
  for (std::string port, session; lines >> port >> session;)
    all.push_back({static_cast<std::uint16_t>(std::stoi(port)), session == "resumed"});
  return all;
}

}  // namespace quillmar::test
