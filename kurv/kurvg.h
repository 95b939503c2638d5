// Grammar record of the KURV procedure. The parse tables are generated at
// build time from kurv/kurv.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The generated template; read-only.
extern const GrammarTables kurv_tables;
}  // namespace qor::grammar

// A new grammar record for KURV: a copy of the template in a block of the
// host's start-up handler (flags 4). When the handler has no block the run
// ends with xexit (1016, 0).
GrammarTables* kurvg();
