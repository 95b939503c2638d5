// Hypothesis sums of squares: H = (Lb)' (L G L')^- (Lb) for the Type III
// and Type IV hypotheses of every effect, for one CONTRAST and for one
// ESTIMATE (l'Gl and l'b), from the coefficient rows in utility file 3 and
// the generalized inverse and solution of the fit in utility file 2.
#pragma once

#include "lmf/lmfint.h"

// mode 0: Types III and IV (as ssTypes asks; rows of kind 3 and 4 from
// typeRowsPosition, df from typeIIIDF / typeIVDF), records to file 4 from
// ssPositions[3], then an end record and contrastSSPosition. mode 1: the
// CONTRAST number contrastCount with statementRows coefficient rows (kind
// 5); its rank goes to contrastDF and its record to contrastSSPosition +
// (contrastCount - 1) records. mode 2: the ESTIMATE number estimateCount
// (kind 7); estimateResult gets m + 1 doubles from the pattern pool: l'Gl,
// then l'b per dependent. Negative modes only load G and b. The work area
// abase grows on demand (failure: code 116).
void lmfss(int mode, int statementRows);
