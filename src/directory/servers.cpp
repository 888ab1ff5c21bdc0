#include "directory/servers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>

#include "core/host.hpp"
#include "core/log.hpp"

namespace quillmar {
namespace {

// A server list is a few kilobytes; anything near this is not one and must not exhaust memory.
constexpr std::size_t MAX_BODY = 8 << 20;
// The idle limit catches a silent server; this one catches a server that trickles.
constexpr long OVERALL_LIMIT_MS = 60'000;
constexpr long MAX_REDIRECTS = 10;
// Installations whose last good list is kept; one machine has one, a few more cost little.
constexpr std::size_t CACHED_INSTALLATIONS = 8;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Url = std::unique_ptr<CURLU, CurlFree>;

// The body as it arrives, read into the list meanwhile.
struct Body {
  ServerListStream& list;
  std::size_t size = 0;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t, std::size_t n, void* userdata) {
  auto& body = *static_cast<Body*>(userdata);
  if (n > MAX_BODY - body.size) {
    body.tooLarge = true;
    return 0;  // ends the transfer
  }
  body.size += n;
  body.list.add(std::string_view(data, n));
  return n;
}

// The endpoint with exactly the request's three query items; a query of its own would be replaced.
// The query is appended as text since libcurl's URL parser would lower-case the escapes.
Outcome<std::string> serversUrl(CURL* curl, const std::string& api, const std::string& iid) {
  const Url url(curl_url());
  const std::unique_ptr<char, CurlFree> value(
      curl_easy_escape(curl, iid.data(), static_cast<int>(iid.size())));
  if (!url || !value) return Failure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
  char* endpoint = nullptr;
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, api.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_URL, &endpoint, 0);
  const std::unique_ptr<char, CurlFree> owned(endpoint);
  // curl_url_strerror is newer than macOS 12's libcurl.
  if (rc != CURLUE_OK) return Failure{curl_easy_strerror(CURLE_URL_MALFORMAT)};
  return std::string(endpoint) + "?iid=" + value.get() + "&src=exe&ft=1";
}

// "HOST:PORT" of the service's URL, as libcurl's resolve entries name it; none when it has no host.
std::optional<std::string> hostAndPort(const std::string& api) {
  const Url url(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  const bool parsed = url && curl_url_set(url.get(), CURLUPART_URL, api.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const std::unique_ptr<char, CurlFree> ownedHost(host), ownedPort(port);
  if (!parsed) return std::nullopt;
  return std::string(host) + ":" + port;
}

// The address and port the finished transfer connected to, when it is an IPv4 address of the
// service's own host: a redirect may have ended somewhere else.
std::optional<Endpoint> connectedTo(CURL* curl) {
  char* ip = nullptr;
  long port = 0, redirects = -1;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK)
    return std::nullopt;
  if (!ip || !dottedQuad(ip) || port <= 0 || port > 65535 || redirects != 0) return std::nullopt;
  return Endpoint{ip, port};
}

int abortWhenSet(void* aborted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(aborted)->load() ? 1 : 0;
}

// Sets every option of the request; the first one libcurl refuses fails it, so no limit or
// protocol restriction is ever silently missing.
CURLcode configure(CURL* curl, const std::string& url, const Settings& s, Body& body, char* errorBuffer,
                   const std::atomic<bool>& aborted) {
  const long idleMs = static_cast<long>(s.fetchIdle.count());
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);  // runs off the main thread; timeouts must not use signals
  set(CURLOPT_PROXY, "");     // the daemon takes nothing from its environment
  // The bit mask, not its newer text form, since macOS 11 ships a libcurl (7.64) that knows only
  // the mask; current libcurl still takes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));  // redirects included
#pragma GCC diagnostic pop
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set(CURLOPT_CONNECTTIMEOUT_MS, idleMs);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (idleMs + 999) / 1000));
  set(CURLOPT_TIMEOUT_MS, OVERALL_LIMIT_MS);
  set(CURLOPT_WRITEFUNCTION, collect);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  // Called at least once a second, also while nothing arrives.
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, abortWhenSet);
  set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&aborted)));
  if (!s.caFile.empty()) set(CURLOPT_CAINFO, s.caFile.c_str());
  return rc;
}

}  // namespace

// One libcurl handle for every fetch: it keeps the connection and the TLS session, so a later
// fetch can skip the handshakes.
struct ServerDirectory::Http {
  // One GET: the server list in the reply's body, or why there is none: libcurl's message when the
  // transfer failed, whatever the part of the body that came, else why the body is no list. The
  // HTTP status does not matter: any reply whose body is a server list is one. With `at`, the
  // service's host is taken to be there.
  Outcome<ServerList> get(const Settings& s, const std::string& iid, const std::optional<Endpoint>& at,
                          const std::atomic<bool>& aborted) {
    if (!curl) curl.reset(curl_easy_init());
    if (!curl) return Failure{curl_easy_strerror(CURLE_FAILED_INIT)};
    curl_easy_reset(curl.get());  // options only; connections and sessions stay
    errorBuffer[0] = '\0';
    const Outcome<std::string> url = serversUrl(curl.get(), s.api, iid);
    if (!url) return Failure{url.error()};
    ServerListStream list(aborted);
    Body body{list};
    CURLcode rc = configure(curl.get(), *url, s, body, errorBuffer, aborted);
    if (rc == CURLE_OK) rc = pin(s.api, at);
    if (rc == CURLE_OK) rc = curl_easy_perform(curl.get());
    if (rc == CURLE_OK) return list.finish();
    if (body.tooLarge) return Failure{"server list larger than " + std::to_string(MAX_BODY) + " bytes"};
    return Failure{errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)};
  }

  // libcurl keeps a resolve entry in the handle's name cache past the reset, so a fetch without
  // `at` takes away the one an earlier fetch set.
  CURLcode pin(const std::string& api, const std::optional<Endpoint>& at) {
    std::string entry;
    if (at) {
      const std::optional<std::string> key = hostAndPort(api);
      if (!key) return CURLE_URL_MALFORMAT;
      entry = *key + ":" + at->host;
      pinned = *key;
    } else if (!pinned.empty()) {
      entry = "-" + pinned;
      pinned.clear();
    } else {
      return CURLE_OK;
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return CURLE_OUT_OF_MEMORY;
    return curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
  }

  Easy curl;
  char errorBuffer[CURL_ERROR_SIZE] = "";         // the handle may write to it until cleanup
  std::unique_ptr<curl_slist, CurlFree> resolve;  // read by the transfer it was set for
  std::string pinned;                             // "HOST:PORT" of the resolve entry in force
};

void initHttp() { curl_global_init(CURL_GLOBAL_DEFAULT); }

ServerDirectory::ServerDirectory(const Settings& settings)
    : settings_(settings), http_(std::make_unique<Http>()) {}

ServerDirectory::~ServerDirectory() = default;

std::shared_ptr<const ServerList> ServerDirectory::remembered(const std::string& iid) {
  const auto entry =
      std::find_if(serversCache_.begin(), serversCache_.end(), [&](const auto& e) { return e.first == iid; });
  if (entry == serversCache_.end()) return nullptr;
  serversCache_.splice(serversCache_.begin(), serversCache_, entry);
  return serversCache_.front().second;
}

void ServerDirectory::remember(const std::string& iid, std::shared_ptr<const ServerList> list) {
  if (remembered(iid)) {
    serversCache_.front().second = std::move(list);
    return;
  }
  if (serversCache_.size() == CACHED_INSTALLATIONS) serversCache_.pop_back();
  serversCache_.emplace_front(iid, std::move(list));
}

std::shared_ptr<const ServerList> ServerDirectory::fetchServers(const std::string& iid, Via via) {
  if (aborted_) return nullptr;
  Outcome<ServerList> list =
      http_->get(settings_, iid, via == Via::lastReached ? reached_ : std::nullopt, aborted_);
  if (aborted_) return nullptr;  // a stop, not a failure of the service
  if (list) {
    if (std::optional<Endpoint> at = connectedTo(http_->curl.get())) reached_ = std::move(at);
    auto kept = std::make_shared<const ServerList>(std::move(*list));
    remember(iid, kept);
    return kept;
  }
  auto entry = remembered(iid);
  // The connect's refusal is the same whatever the cause; the log tells DNS, TLS and a bad body apart.
  log("server list fetch failed (" + list.error() + (entry ? "); using cache" : "); no list remembered"),
      entry ? LogLevel::warning : LogLevel::failure);
  return entry;
}

}  // namespace quillmar
