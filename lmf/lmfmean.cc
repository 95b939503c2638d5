// MEANS: data pass and output.
#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void* lmfmean(ParsedStatement*) { return nullptr; }
void lmfpmn(ParsedStatement*, void*) {}
