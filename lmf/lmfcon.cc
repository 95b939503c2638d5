// CONTRAST and ESTIMATE coefficient rows.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

int lmfcon(ParsedStatement*) { return -1; }
