// REPEATED.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfrep(ParsedStatement*) {}
