/*
 * A planned size is held against one limit, the smaller of the xmpools budget and physical memory;
 * a plan equal to it passes, a larger one ends the step.
 */
#include "frame/workspace.h"

#include <unistd.h>

#include <algorithm>

#include "frame/services.h"

double qor_machine_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 9223372036854775808.0;
  return static_cast<double>(pages) * static_cast<double>(page_size);
}

double qor_work_space_limit() { return std::min(xmpools(), qor_machine_memory()); }

void qor_plan_work_space(double bytes) {
  if (bytes <= qor_work_space_limit()) return;
  xmemmsg(bytes);
  xexit(kExitMemory, 0);
}
