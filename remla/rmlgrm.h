// Grammar record of the REMLA procedure. The parse tables are generated at
// build time from remla/remla.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The template with every table in place and the host's words zero.
// Generated; read-only.
extern const GrammarTables remla_tables;
}  // namespace qor::grammar

// A new grammar record for REMLA: a copy of the template in a 176-byte block
// of the host's start-up handler (flags 4), which nobody frees; xsparse
// fills its zero host words. No block ends the run with xexit (1016, 0).
GrammarTables* rmlgrm();
