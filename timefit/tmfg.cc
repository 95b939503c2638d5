// Builders of the TIMEFIT and DOSRES grammar records.
#include "timefit/tmfg.h"

#include <cstring>

#include "frame/records.h"
#include "frame/services.h"

namespace {

GrammarTables* copy_template(const GrammarTables& tables) {
  HostMemHandler* handler = v_global_gcb_anchor->startup_handler;
  void* block = handler->alloc(handler, sizeof(GrammarTables), 4);
  if (block == nullptr) xexit(kExitMemory, 0);
  std::memcpy(block, &tables, sizeof(GrammarTables));
  return static_cast<GrammarTables*>(block);
}

}  // namespace

GrammarTables* tmfere0() { return copy_template(qor::grammar::timefit_tables); }

GrammarTables* dosresg() { return copy_template(qor::grammar::dosres_tables); }
