#include "firewall/nft.hpp"

#include <utility>

#include "core/files.hpp"
#include "firewall/rules.hpp"

namespace quillmar::firewall {
namespace {

// Everything lives in this one table, so loading and removing never touch anyone else's rules.
// Declaring the table first lets the delete succeed when it does not exist yet; the file is one
// transaction, so the old rules stay in force until the new ones are.
constexpr char NFT_HEAD[] =
    "table inet quillmar\n"
    "delete table inet quillmar\n"
    "table inet quillmar {\n"
    "  chain output {\n"
    "    type filter hook output priority 0; policy accept;\n";
constexpr char NFT_TAIL[] =
    "  }\n"
    "}\n";
constexpr char NFT_REMOVE[] = "add table inet quillmar; delete table inet quillmar";

constexpr Wording nftWording{
    .loopback = "    oifname \"lo\" accept\n",
    .ipv6 =
        "    meta nfproto ipv6 meta l4proto tcp reject with tcp reset\n"
        "    meta nfproto ipv6 reject with icmpv6 type admin-prohibited\n",
    .tunBefore = "    oifname \"",
    .tunAfter = "\" accept\n",
    .dhcp = "    udp sport 68 udp dport 67 accept\n",
    .serverBefore = "    ip daddr ",
    .serverAfter = " accept\n",
    .lan = "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4 } accept\n",
    .drop = "    drop\n",
};

// nftables keeps no enable reference.
class Nft final : public Backend {
 public:
  Nft(const Settings& s, ToolRunner r) : run(std::move(r)), nft(s.tools.nft), path(s.run + "/nft.rules") {}

  void load(const Rules& rules) override {
    // A failed write leaves the old file, and the tool loads whatever is there.
    replaceFile(path, renderNft(rules), 0600);
    run(nft, {"-f", path});
  }

  void remove() override { run(nft, {NFT_REMOVE}); }

 private:
  ToolRunner run;
  std::string nft;
  std::string path;
};

}  // namespace

std::string renderNft(const Rules& rules) { return NFT_HEAD + ruleLines(rules, nftWording) + NFT_TAIL; }

std::unique_ptr<Backend> makeNft(const Settings& settings, ToolRunner run) {
  return std::make_unique<Nft>(settings, std::move(run));
}

}  // namespace quillmar::firewall
