#pragma once

#include <filesystem>
#include <string>

#include "cli/ctl.hpp"
#include "support/support.hpp"

namespace quillmar::test {

namespace fs = std::filesystem;

inline const std::string STATUS =
    R"({"ok":true,"connected":false,"since":0,"loc":"","blocked":false,"killswitch":false,"version":"1.0.3"})"
    "\n";

// An installation in a scratch directory, as the package leaves it: the support directory with a
// stand-in engine of the given version and the run directory, root's; an nft and a systemctl that
// says the service is enabled.
struct Installed {
  explicit Installed(const std::string& engineVersion = "1.12.0",
                     const std::string& tagsLine = "Tags: with_gvisor") {
    fs::create_directory(base);
    fs::permissions(base, fs::perms(0755));
    fs::create_directory(base / "run");
    fs::permissions(base / "run", fs::perms(0700));
    writeScript(base / "sing-box", "echo 'sing-box version " + engineVersion +
                                       "'; echo; echo 'Environment: go1.24.4'; echo '" + tagsLine +
                                       "'; echo 'CGO: disabled'");
    writeScript(dir.path() / "nft", "exit 0");
    writeScript(dir.path() / "systemctl", "echo enabled");
  }

  cli::Installation installation(std::uint16_t port) const {
    return {port,
            base.string(),
            (dir.path() / "nft").string(),
            "",
            "/dev/null",
            (dir.path() / "systemctl").string(),
            false,
            {"list", "table", "inet", "quillmar"},
            dir.path().string()};
  }

  TempDir dir;
  fs::path base = dir.path() / "opt";
};

}  // namespace quillmar::test
