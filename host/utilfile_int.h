// The host's own view of the utility files (frame/utilfile.h has the
// records modules see).
#pragma once

#include "frame/utilfile.h"

namespace qor::host {

// Number of utility files open in the current step (for tests).
int open_utility_files();

}  // namespace qor::host
