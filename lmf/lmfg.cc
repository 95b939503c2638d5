// Builders of the LMF and JOVRA grammar records: each copies its generated
// template into a block of the start-up handler, so the host parser may fill
// the record's host words without touching the read-only tables.
#include "lmf/lmfg.h"

#include "frame/xinit.h"

GrammarTables* lmfg() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::lmf_tables, sizeof(GrammarTables)));
}

GrammarTables* lmfang() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::jovra_tables, sizeof(GrammarTables)));
}
