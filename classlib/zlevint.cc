// Zeroed allocation for the classification-effects library.
#include "classlib/zlevint.h"

#include <cstring>

#include "frame/services.h"
#include "frame/xinit.h"

namespace qor::lev {

HostMemHandler* task_memory() { return v_global_gcb_anchor->task_handler; }

void* alloc_zeroed(HostMemHandler* h, size_t size) {
  void* p = vmalcp_handler(h, size, 2);
  if (p == nullptr) {
    xmemmsg(static_cast<double>(size));
    xexit(kExitMemory, 0);
  }
  std::memset(p, 0, size);
  return p;
}

void release(HostMemHandler* h, void* block) {
  if (block != nullptr) vmfree_handler(h, block, 0, 4);
}

}  // namespace qor::lev
