// RANDOM: expected mean squares and tests.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfrand(ParsedStatement*) {}
