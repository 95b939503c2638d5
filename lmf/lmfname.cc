// Labels of the design columns.
#include <cstring>

#include "lmf/lmfint.h"
#include "lmf/lmfstmt.h"

void lmfname(char* labels, int16_t*) {
  const LmfState* s = lmf_state();
  if (labels != nullptr) std::memset(labels, ' ', 13u * s->design.xColumnCount);
}
