// LSMEANS.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmflsm(ParsedStatement*) {}
