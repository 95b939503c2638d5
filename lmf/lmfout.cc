// The OUTPUT statement's data set.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfout(ParsedStatement*) {}
