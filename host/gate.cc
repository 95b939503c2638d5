// vir2g: makes a module routine callable by the host. Host and modules share
// one address space and calling convention here, so the gate is the routine.
#include "host/directory.h"

namespace qor::host::svc {

int vir2g(void* routine, void** gate, void* task, void* pidb) {
  if (gate == nullptr) return static_cast<int>(0x80001012u);
  *gate = routine;
  return routine == nullptr ? static_cast<int>(0x80001012u) : 0;
}

}  // namespace qor::host::svc
