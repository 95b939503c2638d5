// Builder of the RANCURV grammar record: a copy of the generated template in
// a block of the start-up handler, so the host parser may fill the record's
// host words without touching the read-only tables.
#include "rancurv/rcvg.h"

#include "frame/xinit.h"

GrammarTables* rcvg() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::rancurv_tables, sizeof(GrammarTables)));
}
