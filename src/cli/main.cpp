#include <iostream>

#include "build_settings.hpp"
#include "cli/ctl.hpp"

int main(int argc, char** argv) {
  return quillmar::cli::runCtl(argc, argv, quillmar::build::PORT, std::cout, std::cerr);
}
