// qortestm: a procedure module for the host's own tests. Its main runs
// xinit and returns debug_syn + 2 * debug_sem; when the DEBUG option holds
// the word EXIT it first takes memory at every level of a deep call chain
// (handler blocks and a pool) and then ends the run with xexit (1016, 900)
// from the deepest level.
#include "frame/module.h"
#include "frame/strings.h"
#include "frame/xinit.h"

QOR_MODULE(QORTESTM, qortestm)

namespace {

[[noreturn]] void descend(int depth, HostMemHandler* pool) {
  HostControlBlock* gcb = v_global_gcb_anchor;
  vmalcp_handler(gcb->task_handler, 100, 0x1002);
  vmalcp_handler(gcb->second_handler, 200, 0);
  vmalcp_handler(pool, 300, 0x1006);
  if (depth == 0) xexit(kExitMemory, 900);
  descend(depth - 1, pool);
}

}  // namespace

extern "C" int qortestm() {
  xinit();
  int status = 0;
  const char* debug = xoptcgt("DEBUG", &status);
  if (wzstndx(debug, wzstlen(debug), "EXIT", 4) >= 0) {
    HostMemHandler* pool = xmpoolc(0, 1024, 0x1006);
    if (pool == nullptr) {
      xmemmsg(1024);
      xexit(kExitMemory, 0);
    }
    descend(12, pool);
  }
  const ModuleContext* ctx = qor_module_context();
  return ctx->debug_syn + 2 * ctx->debug_sem;
}
