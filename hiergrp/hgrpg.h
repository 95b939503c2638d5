// Grammar record of the HIERGRP procedure. The parse tables are generated at
// build time from hiergrp/hiergrp.grammar (tools/grammargen).
#pragma once

#include "classlib/grammar_tables.h"

namespace qor::grammar {
// The generated template; read-only.
extern const GrammarTables hiergrp_tables;
}  // namespace qor::grammar

// A new grammar record for HIERGRP: a copy of the template in a block of the
// host's start-up handler (flags 4). When the handler has no block the run
// ends with xexit (1016, 0).
GrammarTables* hgrpg();
