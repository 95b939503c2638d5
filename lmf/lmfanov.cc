// JOVRA's balanced analysis of variance.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfanov() {}
