// Grammar record of the SEMRA procedure. The parse tables are generated at
// build time from semra/semra.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The generated template; read-only.
extern const GrammarTables semra_tables;
}  // namespace qor::grammar

// A new grammar record for SEMRA: a copy of the template in a block of the
// host's start-up handler (flags 4). When the handler has no block the run
// ends with xexit (1016, 0).
GrammarTables* cosang();
