#pragma once

#include <sys/resource.h>

namespace quillmar {

// Raises the soft limit of open descriptors to the hard one; the soft limit then in force (0 when
// it cannot be read).
rlim_t raiseDescriptorLimit();

}  // namespace quillmar
