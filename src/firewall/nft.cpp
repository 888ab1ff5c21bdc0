#include "firewall/nft.hpp"

#include <nftables/libnftables.h>

#include <mutex>
#include <string>

#include "firewall/rules.hpp"

namespace quillmar::firewall {
namespace {

// Everything lives in this one table, so loading and removing never touch anyone else's rules.
// Declaring the table first lets the delete succeed when it does not exist yet; the text is one
// transaction, so the old rules stay in force until the new ones are. The host's own traffic and
// the traffic it forwards (containers, virtual machines, routed namespaces) meet the same
// verdicts; a forwarded reply goes through unjudged, as the replies to the host's own traffic
// come in unjudged, so that only what leaves is judged. Each rule says what it is for, so that
// `nft list table inet quillmar` explains itself; the listing leaves out the family that a reject
// implies, so the IPv6 refusals stand in a chain named for IPv6 that only IPv6 reaches.
constexpr char NFT_HEAD[] =
    "table inet quillmar\n"
    "delete table inet quillmar\n"
    "table inet quillmar {\n"
    "  chain ipv6_refused {\n"
    "    meta l4proto tcp reject with tcp reset comment \"TCP refused at once: the tunnel carries no IPv6\"\n"
    "    reject with icmpv6 type admin-prohibited comment \"everything else refused\"\n"
    "  }\n"
    "  chain verdicts {\n";
constexpr char NFT_TAIL[] =
    "  }\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    jump verdicts comment \"the host's own traffic\"\n"
    "  }\n"
    "  chain forward {\n"
    "    type filter hook forward priority 0; policy accept;\n"
    "    ct direction reply accept comment \"replies to what was let out\"\n"
    "    jump verdicts comment \"traffic the host forwards: the same verdicts\"\n"
    "  }\n"
    "}\n";
constexpr char NFT_REMOVE[] = "add table inet quillmar; delete table inet quillmar";

constexpr Wording nftWording{
    .loopback = "    oifname \"lo\" accept comment \"loopback stays open\"\n",
    .ipv6 = "    meta nfproto ipv6 jump ipv6_refused comment \"IPv6 is refused\"\n",
    .tunBefore = "    oifname \"",
    .tunAfter = "\" accept comment \"kill switch: the tunnel\"\n",
    .dhcp =
        "    udp sport 68 udp dport 67 accept comment \"kill switch: DHCP, so the address lease stays\"\n",
    .serverBefore = "    ip daddr ",
    .serverAfter = " accept comment \"kill switch: the proxy server\"\n",
    .lan =
        "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept"
        " comment \"kill switch: local networks (LAN access on)\"\n",
    // Root's sockets alone: forwarded traffic has no socket here, and no other user's gets out.
    .serverListBefore = "    ip daddr ",
    .serverListPort = " tcp dport ",
    .serverListAfter = " meta skuid 0 accept comment \"kill switch: the helper's server list\"\n",
    .drop = "    drop comment \"kill switch: everything else\"\n",
};

// libnftables keeps its parser, its caches and its output streams in the context, and the
// context's set-up touches state of the library's own: every use, creation and release included,
// runs under this one lock.
std::mutex libraryLock;

// Talks to the kernel through the library `nft` itself is built on: no process to start, and the
// outcome and the error text come back here. nftables keeps no enable reference.
class Nft final : public Backend {
 public:
  Nft() {
    const std::lock_guard g(libraryLock);
    context = nft_ctx_new(NFT_CTX_DEFAULT);
    // Buffered, so that nothing is printed on the daemon's descriptors.
    if (context && (nft_ctx_buffer_output(context) != 0 || nft_ctx_buffer_error(context) != 0)) {
      nft_ctx_free(context);
      context = nullptr;
    }
  }
  ~Nft() override {
    const std::lock_guard g(libraryLock);
    if (context) nft_ctx_free(context);
  }
  Nft(const Nft&) = delete;
  Nft& operator=(const Nft&) = delete;

  // From memory: no file that a full disk or something planted in the run directory could refuse.
  Outcome<> load(const Rules& rules) override { return command(renderNft(rules)); }

  Outcome<> remove() override { return command(NFT_REMOVE); }

 private:
  Outcome<> command(const std::string& text) {
    const std::lock_guard g(libraryLock);
    if (!context) return Failure{"nftables could not be opened"};
    // Reading a buffer empties it. The error buffer is emptied first, so that the reason given is
    // this command's and not one an earlier command left; the output buffer after, or it would
    // grow with every command.
    nft_ctx_get_error_buffer(context);
    const int status = nft_run_cmd_from_buffer(context, text.c_str());
    nft_ctx_get_output_buffer(context);
    return reported("nft", status, nft_ctx_get_error_buffer(context));
  }

  nft_ctx* context = nullptr;
};

}  // namespace

std::string renderNft(const Rules& rules) { return NFT_HEAD + ruleLines(rules, nftWording) + NFT_TAIL; }

std::unique_ptr<Backend> makeNft() { return std::make_unique<Nft>(); }

}  // namespace quillmar::firewall
