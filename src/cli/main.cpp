#include <unistd.h>

#include <iostream>

#include "build_settings.hpp"
#include "cli/ctl.hpp"
#include "firewall/firewall.hpp"

namespace {

namespace build = quillmar::build;

// Where this platform keeps what `quillmarctl doctor` looks at.
#ifdef __APPLE__
constexpr char PF_CONF[] = "/etc/pf.conf";
constexpr char TUN_DEVICE[] = "";
constexpr char SERVICE_MANAGER[] = "/bin/launchctl";
constexpr char SERVICE_RUNNING[] = "";
#else
constexpr char PF_CONF[] = "";
constexpr char TUN_DEVICE[] = "/dev/net/tun";
constexpr char SERVICE_MANAGER[] = "/bin/systemctl";
constexpr char SERVICE_RUNNING[] = "/run/systemd/system";
#endif

}  // namespace

int main(int argc, char** argv) {
  const bool pf = std::string_view(build::FIREWALL) == "pf";
  // The helper's own rules: its anchor under pf, its table under nftables.
  std::vector<std::string> rulesListing{"-a", quillmar::firewall::PF_ANCHOR, "-s", "rules"};
  if (!pf) rulesListing = {"list", "table", "inet", "quillmar"};
  const quillmar::cli::Installation installation{
      build::PORT,         build::BASE,  pf ? build::PFCTL : build::NFT,
      pf ? PF_CONF : "",   TUN_DEVICE,   SERVICE_MANAGER,
      build::PLACEHOLDERS, rulesListing, SERVICE_RUNNING};
  return quillmar::cli::runCtl(argc, argv, installation,
                               {std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1});
}
