// The procedure main of HIERGRP: the procedure record, the parse, the
// options step, the titles and one clustering per BY group (data pass,
// distance matrix where the engine needs one, then the joining engine).
// The run ends with the largest code of the option step and the groups.
#include <cstring>

#include "classlib/xsparse.h"
#include "frame/wobmth.h"
#include "frame/xinit.h"
#include "frame/zprlzm.h"
#include "hiergrp/hgrpg.h"
#include "hiergrp/hgrpint.h"

namespace {

HgrpControl* g_control = nullptr;

void release_group_pools(HgrpControl* c) {
  if (c->grouppool != nullptr) xmpoold(c->grouppool);
  if (c->rowpool != nullptr) xmpoold(c->rowpool);
  if (c->distpool != nullptr) xmpoold(c->distpool);
  c->grouppool = c->rowpool = c->distpool = nullptr;
  c->rows = nullptr;
  c->dmat = nullptr;
  c->rowsinmem = 0;
  c->distinmem = 0;
}

void titles(HgrpControl* c) {
  c->manager = qor_otb_new_manager(c->otbroot);
  for (int line = 1; line <= 2; ++line) qor_otb_proc_title(c->manager, line, otbmsg(kSet, line == 1 ? 12 : c->method));
  qor_otb_call(c->manager, kOtbSection, 0, nullptr);
}

}  // namespace

HgrpControl* hgrp() { return g_control; }
void hgrp_set(HgrpControl* c) { g_control = c; }

int GetTitle() { return hgrp() != nullptr ? hgrp()->method : 0; }

int hgrpmain() {
  xinit();
  HostControlBlock* gcb = v_global_gcb_anchor;
  auto* c = static_cast<HgrpControl*>(vmalcp_handler(gcb->task_handler, sizeof(HgrpControl), 2));
  if (c == nullptr) {
    xmemmsg(static_cast<double>(sizeof(HgrpControl)));
    xexit(kExitMemory, 0);
  }
  std::memset(c, 0, sizeof *c);
  hgrp_set(c);
  if (gcb->task != nullptr && gcb->task->run != nullptr && gcb->task->run->proc != nullptr)
    gcb->task->run->proc->run_record = c;

  xsparse(hgrpg(), nullptr);
  ModuleContext* ctx = qor_module_context();
  if (ctx->parse_code >= 1000 || ctx->stmt_list == nullptr) xexit(ctx->parse_code >= 1000 ? ctx->parse_code : 1008, 0);

  c->runrc = 0;
  hgrp2();
  if (c->print) {
    xobinit(&c->otbroot, 0);
    titles(c);
  }
  while (xbynext(c->dataset) > 0) {
    zmsgsav(0, 0, nullptr, 0);
    c->grouprc = 0;
    if (hgrp3() == 0) {
      c->runrc = c->runrc > c->grouprc ? c->runrc : c->grouprc;
      bool run = true;
      if (c->usedist7 && hgrp7() != 0) run = false;
      if (run) {
        switch (c->entry) {
          case 4: hgrp4(); break;
          case 5: hgrp5(); break;
          case 6: hgrp6(); break;
          default: xebug("hiergrp: invalid hgrpentry"); break;
        }
      }
    }
    release_group_pools(c);
    c->runrc = c->runrc > c->grouprc ? c->runrc : c->grouprc;
  }
  if (c->treeset != nullptr && c->writelist != nullptr) {
    xvputt(c->writelist);
    // The host keeps the outputs of a step only when it ends with 0; a tree
    // whose groups ended with warnings alone (ties) is complete, so it is
    // closed, and so kept, here.
    if (c->runrc > 0 && c->runrc <= kGroupWarning) xoclose(c->treeset, 0);
  }
  xexit(c->runrc, 0);
}
