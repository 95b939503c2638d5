// Builder of the SEMRA grammar record: a copy of the generated template in a
// block of the start-up handler, so the host parser may fill the record's
// host words without touching the read-only tables.
#include "semra/cosang.h"

#include <cstring>

#include "frame/records.h"
#include "frame/services.h"

GrammarTables* cosang() {
  HostMemHandler* handler = v_global_gcb_anchor->startup_handler;
  void* block = handler->alloc(handler, sizeof(GrammarTables), 4);
  if (block == nullptr) xexit(kExitMemory, 0);
  std::memcpy(block, &qor::grammar::semra_tables, sizeof(GrammarTables));
  return static_cast<GrammarTables*>(block);
}
