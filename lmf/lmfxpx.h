// The least-squares fit of one missing-value pattern: crossproducts of the
// design columns and the pattern's dependents in one pass, singularity
// tolerances, the sweep (generalized inverse, estimates and error SSCP in
// place), the Type I SSCP per effect, the stored fit items and the Type II
// SSCP by re-sweeping with sign bookkeeping.
#pragma once

#include "lmf/lmfint.h"

// Fits the current pattern of lmf_state()->design (built by zgmbldi).
// Writes to utility file 2 the solution, generalized-inverse and
// estimability chains; to file 3 the Type I (E1) and Type II (E2) rows; to
// file 4 the dependents' sums and raw SSCP, then the error, Type I and (when
// type 2 is in ssTypes) Type II records. Sets keptColumnCount, errorDF,
// columnKept, aliasedOn, the df arrays, contMeans and the positions of the
// item store. Shortages end the run with code 1016.
void lmfxpx();

// Sweeps pivot k of the crossproduct matrix (columnCount columns, upper
// triangle through design.rowStarts) with pivot value d. Without signs the
// swept block holds +(X'X)^-1, the swept rows' dependent columns the
// estimates and the dependents block the residual SSCP; with signs (-1 swept,
// 1 not, per column) a swept pivot is swept back.
void lmfxswp(int k, double d, const int16_t* signs);

class CentredSscp;

// Stores the fit items and computes the Type II SSCP; called by lmfxpx
// (with the centred crossproducts when the fit used them).
void lmfxpxu(int absorbedLevels, const double* counts, const CentredSscp* centred = nullptr);
