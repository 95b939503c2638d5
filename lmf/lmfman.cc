// MANOVA.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfman(ParsedStatement*) {}
