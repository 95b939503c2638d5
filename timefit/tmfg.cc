// Builders of the TIMEFIT and DOSRES grammar records.
#include "timefit/tmfg.h"

#include "frame/xinit.h"

GrammarTables* tmfere0() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::timefit_tables, sizeof(GrammarTables)));
}

GrammarTables* dosresg() {
  return static_cast<GrammarTables*>(qor_startup_copy(&qor::grammar::dosres_tables, sizeof(GrammarTables)));
}
