// Grammar records of the two procedures the qorlmf module serves.
//
// The parse tables are generated at build time from lmf/lmf.grammar and
// lmf/jovra.grammar (tools/grammargen) into complete GrammarTables templates;
// lmfg and lmfang hand the host parser a copy of one of them.
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// Templates with every table in place and the host's words (token and
// semantic routines, trace) zero. Generated; read-only.
extern const GrammarTables lmf_tables;
extern const GrammarTables jovra_tables;
}  // namespace qor::grammar

// A new grammar record for the LMF procedure (lmfg) or the JOVRA procedure
// (lmfang): a copy of the template in a block from the host's start-up
// handler (flags 4), which nobody frees; xsparse fills its zero host words.
// When the handler has no block the run ends with xexit (1016, 0).
GrammarTables* lmfg();
GrammarTables* lmfang();
