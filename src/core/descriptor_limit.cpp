#include "core/descriptor_limit.hpp"

#include <algorithm>
#include <climits>

namespace quillmar {

rlim_t raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur != files.rlim_max) {
    const rlim_t before = files.rlim_cur;
#if defined(__APPLE__)
    // The hard limit may read unlimited there, but a process is given at most OPEN_MAX.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, OPEN_MAX);
#else
    files.rlim_cur = files.rlim_max;
#endif
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = before;
  }
  return files.rlim_cur;
}

}  // namespace quillmar
