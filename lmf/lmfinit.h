// The procedure options of one LMF or JOVRA fit.
#pragma once

#include "classlib/xsparse.h"
#include "lmf/lmfint.h"

// The procedure statement of the run (head of the parsed chain), or null.
ParsedStatement* lmf_proc_statement();

// Copies the procedure and MODEL options into lmf_state() and its design,
// creates the output-table manager (unless NOPRINT) with the procedure
// title, checks the FREQ, WEIGHT and JOVRA restrictions (messages 172/9,
// 10, 114, 115: exit 2000), runs zgminit, fills the name tables, the SS
// types with the default type and the SS-type labels.
void lmfinit();

// Names of the dependents, then the WEIGHT and FREQ variables, into
// depNames with their widths; weightVarInfo and freqVarInfo.
void yfw_names(GmDesign* design);
