// Builder of the FAMLIN grammar record: a copy of the generated template in
// a block of the start-up handler, so the host parser may fill the record's
// host words without touching the read-only tables.
#include "famlin/glim0.h"

#include "frame/xinit.h"

GrammarTables* glim0() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::famlin_tables, sizeof(GrammarTables)));
}
