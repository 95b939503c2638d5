// Builder of the KURV grammar record: a copy of the generated template in a
// block of the start-up handler, so the host parser may fill the record's
// host words without touching the read-only tables.
#include "kurv/kurvg.h"

#include "frame/xinit.h"

GrammarTables* kurvg() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::kurv_tables, sizeof(GrammarTables)));
}
