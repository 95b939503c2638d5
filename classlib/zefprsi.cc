// The effect-list header and its installation in the module context.
#include "classlib/zefprsi.h"

#include <cstring>

#include "frame/services.h"

namespace {

ModuleContext* context_in_charge() {
  HostControlBlock* gcb = v_global_gcb_anchor;
  HostTaskRecord* task = gcb->task;
  if (task == nullptr) return nullptr;
  // Word 0 is either the flag 1 or the address of another task record; a zero there becomes a null
  // task, which the next test catches.
  if (task->in_charge != 1) task = reinterpret_cast<HostTaskRecord*>(task->in_charge);
  if (task == nullptr || task->run == nullptr || task->run->proc == nullptr) return nullptr;
  return task->run->proc->module_context;
}

}  // namespace

EffectListHeader* zefprsi(int first, int second) {
  HostMemHandler* handler = v_global_gcb_anchor->task_handler;
  void* block = handler != nullptr ? handler->alloc(handler, sizeof(EffectListHeader), 0x1000) : nullptr;
  // A missing handler and a failed allocation both end here, so the code below can write to the
  // block.
  if (block == nullptr) xexit(kExitMemory, 0);
  auto* header = static_cast<EffectListHeader*>(block);
  std::memset(header, 0, sizeof *header);
  header->name_limit = static_cast<uint16_t>(first);
  header->mode = static_cast<uint16_t>(second);
  header->first_head = nullptr;
  // With the tail on its own head, an append through the tail pointer needs no special case for an
  // empty chain. This must follow the memset, which would wipe the pointer.
  header->first_tail = &header->first_head;
  header->head = nullptr;
  header->tail = &header->head;
  // Without a module context the header is still returned, just not installed.
  if (ModuleContext* context = context_in_charge()) {
    context->effect_list = header;
    context->effect_hook = reinterpret_cast<void*>(&zeffect);
  }
  return header;
}
