// Grammar records of TIMEFIT and DOSRES. The parse tables are generated at
// build time from timefit/timefit.grammar and timefit/dosres.grammar
// (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The generated templates; read-only.
extern const GrammarTables timefit_tables;
extern const GrammarTables dosres_tables;
}  // namespace qor::grammar

// A new grammar record of TIMEFIT (tmfere0) or DOSRES (dosresg): a copy of
// the template in a block of the host's start-up handler (flags 4), so the
// host parser may fill the record's host words. When the handler has no
// block the run ends with xexit (1016, 0).
GrammarTables* tmfere0();
GrammarTables* dosresg();
