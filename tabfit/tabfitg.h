// Grammar record of the TABFIT procedure. The parse tables are generated at
// build time from tabfit/tabfit.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The template with every table in place and the host's words zero.
// Generated; read-only.
extern const GrammarTables tabfit_tables;
}  // namespace qor::grammar

// A new grammar record for TABFIT: a copy of the template in a block of the
// host's start-up handler (flags 4), which nobody frees; xsparse fills its
// zero host words. No block ends the run with xexit (1016, 0).
GrammarTables* tabfitg();
