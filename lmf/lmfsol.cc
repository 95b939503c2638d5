// Parameter estimates and the predicted-value listing.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfsol(int, double) {}
void lmfplst(int, double) {}
