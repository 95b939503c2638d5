// xinit and the handler wrappers (see xinit.h).
#include "frame/xinit.h"

#include <cstring>

#include "frame/services.h"
#include "frame/strings.h"

namespace {
constexpr int kDebugLocal = 200;
constexpr int kStartupFlags = 0x1006;

ProcInstance* running_procedure() {
  return v_global_gcb_anchor->task->run->proc;
}
}  // namespace

extern "C" {

void* vmalcp_handler(HostMemHandler* h, size_t size, int flags) { return h->alloc(h, size, flags); }

void* vmalloc_handler(HostMemHandler* h, size_t size, int flags) { return h->alloc(h, size, flags); }

int vmfree_handler(HostMemHandler* h, void* block, int a, int b) { return h->free(h, block, a, b); }


void xinit() {
  HostControlBlock* gcb = v_global_gcb_anchor;
  HostMemHandler* startup = gcb->startup_handler;
  // Flags 0x1006 contain bit 0x2, which clears the block, so debug_syn and debug_sem are already 0
  // on the early return below.
  auto* ctx = static_cast<ModuleContext*>(vmalcp_handler(startup, sizeof(ModuleContext), kStartupFlags));
  if (ctx == nullptr) {
    xmemmsg(static_cast<double>(sizeof(ModuleContext)));
    xexit(kExitMemory, 0);
  }
  running_procedure()->module_context = ctx;

  void* task = gcb->task->handle;
  xpopen(task);
  xpoutl(task, &ctx->out_line);
  ctx->print_line = xpprnl(0);
  ctx->log_line = xplogl(0);
  ctx->msg_line = xpmsgl(0);
  xpselec(0, -2);

  int status = 0;
  const char* debug = xoptcgt("DEBUG", &status);
  // From here on status holds the length of the DEBUG text, no longer the status of the option
  // lookup.
  status = wzstlen(debug);
  if (status == 0 || vzatl(' ', debug, status)) return;

  char local[kDebugLocal];
  char* text = local;
  if (status > kDebugLocal) {
    text = static_cast<char*>(vmalcp_handler(startup, static_cast<size_t>(status), kStartupFlags));
    if (text == nullptr) {
      xmemmsg(static_cast<double>(status));
      xexit(kExitMemory, 0);
    }
  }
  // The text is copied because the translation below works in place and must not alter the host's
  // own option text.
  std::memcpy(text, debug, static_cast<size_t>(status));
  wztxxlt(2, text, text, status);
  // A match at position 0 counts, hence the test against 0 with >=.
  ctx->debug_syn = wzstndx(text, status, "SYN", 3) >= 0 ? 1 : 0;
  ctx->debug_sem = wzstndx(text, status, "SEM", 3) >= 0 ? 1 : 0;
  // The local array serves texts of up to 200 bytes; a block came from the handler for longer ones
  // and goes back to it here.
  if (text != local) vmfree_handler(startup, text, 0, 4);
}

}  // extern "C"

ModuleContext* qor_module_context() {
  if (v_global_gcb_anchor == nullptr) return nullptr;
  return running_procedure()->module_context;
}

void* qor_startup_copy(const void* source, size_t n) {
  HostMemHandler* handler = v_global_gcb_anchor->startup_handler;
  // Flags 4 lack the clearing bit 0x2; the copy fills all n bytes anyway.
  void* block = handler->alloc(handler, n, 4);
  if (block == nullptr) xexit(kExitMemory, 0);
  std::memcpy(block, source, n);
  return block;
}
