// CONTRAST, ESTIMATE and TEST result tables.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfhtab(int, int, int, int, int, int, int) {}
