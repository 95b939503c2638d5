// Grammar record of the RANCURV procedure. The parse tables are generated at
// build time from rancurv/rancurv.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The generated template; read-only.
extern const GrammarTables rancurv_tables;
}  // namespace qor::grammar

// A new grammar record for RANCURV: a copy of the template in a block of the
// host's start-up handler. When the handler has no block the run ends with
// xexit (1016, 0).
GrammarTables* rcvg();
