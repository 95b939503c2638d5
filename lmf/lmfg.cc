// Builders of the LMF and JOVRA grammar records: each copies its generated
// template into a block of the start-up handler, so the host parser may fill
// the record's host words without touching the read-only tables.
#include "lmf/lmfg.h"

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

GrammarTables* lmfg() { return copy_template(qor::grammar::lmf_tables); }

GrammarTables* lmfang() { return copy_template(qor::grammar::jovra_tables); }
