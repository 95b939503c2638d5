// The statement-parse driver: completes a procedure's grammar record with the
// host's token and semantic routines and the trace anchor, then runs the host
// parser (host service xsproc) over the step's statements.
#include "classlib/xsparse.h"

#include "frame/services.h"

namespace {

// The task record in charge: the current one (or the alternate one when the
// host has set it) when its word 0 is 1, else the record its word 0 names.
HostTaskRecord* task_in_charge() {
  HostControlBlock* gcb = v_global_gcb_anchor;
  HostTaskRecord* base = gcb->alt_task != nullptr ? gcb->alt_task : gcb->task;
  if (base == nullptr) return nullptr;
  if (gcb->alt_task == nullptr) {
    return base->in_charge == 1 ? base : reinterpret_cast<HostTaskRecord*>(base->in_charge);
  }
  return base->in_charge == 1 ? gcb->task : reinterpret_cast<HostTaskRecord*>(base->in_charge);
}

void* task_handle() {
  HostTaskRecord* task = task_in_charge();
  return task != nullptr ? task->handle : nullptr;
}

ModuleContext* module_context() {
  HostTaskRecord* task = task_in_charge();
  if (task == nullptr || task->run == nullptr || task->run->proc == nullptr) return nullptr;
  return task->run->proc->module_context;
}

void make_gate(void* routine, void** gate) {
  if (vir2g(routine, gate, task_handle(), v_global_pidb_anchor) != 0) {
    xpmlog(129, 54);
    xexit(kExitSetup, 0);
  }
}

}  // namespace

void xsctok(GrammarTables* grammar, void* routine) { make_gate(routine, &grammar->token_gate); }

void xscsem(GrammarTables* grammar, void* routine) { make_gate(routine, &grammar->semantic_gate); }

void xsctrak(GrammarTables* grammar, void* value) { grammar->trace = value; }

int xsparse(GrammarTables* grammar, StatementHooks* hooks) {
  if (grammar->token_gate == nullptr) xsctok(grammar, reinterpret_cast<void*>(&xttk));
  if (grammar->semantic_gate == nullptr) xscsem(grammar, reinterpret_cast<void*>(&xsem));
  if (grammar->trace == nullptr) xsctrak(grammar, xtanch());
  ModuleContext* context = module_context();
  int flags = 0;
  if (context != nullptr) {
    if (context->debug_sem) flags |= 1;
    if (context->debug_syn) flags |= 2;
  }
  return xsproc(grammar, context, flags, hooks, 0, 0);
}
