// Estimable functions, aliasing and Type IV rows.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfestl() {}
