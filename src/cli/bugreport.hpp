#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/ctl.hpp"

namespace quillmar::cli {

// Replaces what a problem report must not carry with stand-ins: the installation id wherever a
// request or a URL names it, and the proxy's host, port, user name and password once known.
class Redaction {
 public:
  // `value` is a secret; its occurrences that stand alone (no letter or digit beside them) become
  // `standIn`. Values of one character are not taken: they would take the text apart.
  void add(const std::string& value, const std::string& standIn);
  // The proxy's host and port: the host wherever it stands alone, and the port as a word of its own
  // in a line that names the host.
  void addProxy(const std::string& host, const std::string& port);
  // The proxy hosts and ports that the helper's log lines in `text` name.
  void learnFrom(const std::string& text);
  std::string apply(const std::string& text) const;
  // The names of the stand-ins in use, for the report's head.
  std::vector<std::string> standIns() const;

 private:
  struct Secret {
    std::string value, standIn;
  };
  std::vector<Secret> secrets;
  std::vector<std::string> ports;
};

// `quillmarctl bugreport [FILE]`: writes one file, mode 0600, with what a problem report needs
// (status, versions, doctor's checks, the tun interface, both log tails, the service's state and
// the packet filter's table), the secrets replaced, and says on `out` where it went and what it
// left out. The file is created new: a file or a link already at `file` is left alone and the
// report refused. Returns exitOk once written, exitRefused when it could not be.
int bugreport(const Installation& installation, bool anyDaemon, const std::string& file, std::ostream& out,
              std::ostream& err);

}  // namespace quillmar::cli
