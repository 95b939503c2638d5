// OUTSTAT= data set.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfsout(int) {}
