// The least-squares fit of one missing-value pattern: crossproducts of the
// design columns and the pattern's dependents in one pass, singularity
// tolerances, the sweep (generalized inverse, estimates and error SSCP in
// place), the Type I SSCP per effect, the stored fit items and the Type II
// SSCP by re-sweeping with sign bookkeeping.
#pragma once

#include <vector>

#include "lmf/lmfint.h"

// Fits the current pattern of lmf_state()->design (built by zgmbldi).
// Writes to utility file 2 the solution, generalized-inverse and
// estimability chains; to file 3 the Type I (E1) and Type II (E2) rows; to
// file 4 the dependents' sums and raw SSCP, then the error, Type I and (when
// type 2 is in ssTypes) Type II records. Sets keptColumnCount, errorDF,
// columnKept, aliasedOn, the df arrays, contMeans and the positions of the
// item store. Shortages end the run with code 1016.
void lmfxpx();

// Values of the variable `name` beyond what the sums of squares can hold:
// 404 too large (their squares or sums leave the range of doubles), 419 too
// small. Without BY groups the step stops (an ERROR); with them the current
// BY group is set aside with a WARNING (172/426, 427) and passStatus becomes
// -99, which skips the group's statements, and the caller returns. True when
// the group was set aside.
bool lmf_refuse_range(int number, const char* name);

// 172/419 (lmf_refuse_range) when the values of the variable `name`, whose
// largest magnitude as accumulated (about their shift) is `largest`, are so
// small that the squares behind its sums of squares fall below the range in
// which doubles keep their digits: a sum of squares down to 2.2e-13 of the
// total must be resolved, the error's among them. The counterpart of 172/404
// at the large end. True when the BY group was set aside.
bool lmf_refuse_tiny(double largest, const char* name);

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

// The fit sweeps the continuous columns about their means, but the
// generalized inverse G and the solution b it stores are those of the
// uncentred parametrization, whose intercept entries grow with the squared
// distance of the covariates from 0: for a coefficient row L with an
// intercept coefficient, L G L' then cancels nearly all its digits (an
// LS-mean at covariates near 1e8). In the centred parametrization the same
// form keeps them: with L~ = L - L0 (0, shift) and b~0 = b0 + shift' b,
// L~ G~ L~' = L G L' and L~ b~ = L b, where G~ differs from G only in row
// and column 0.
// A column taken about the mean of its level (a CLASS variable crossed with
// a covariate, zgmcent.h) is shifted against that level's column instead of
// the intercept, and without an intercept a continuous column against the
// columns that add up to the constant; a parent the fit aliases is its
// expression by the kept columns. Over the kept columns the change is a set
// of terms (q, t, w): b = T b~ with T = I - W, W(t, q) = w, so L~ = L T (L~_q
// = L_q - sum w L_t) and b~ = (I + W) b (b~_t = b_t + sum w b_q); the columns
// t are never centred themselves, so W W = 0.
// lmf_kept_centring gives, over the kept columns of the current fit (their
// positions), the terms and G~ packed upper by rows; false when the fit was
// not centred (no continuous column, ABSORB, JOVRA).
struct KeptTerm {
  int q;     // the centred column
  int t;     // the column (of its parent's expression) it is shifted against
  double w;  // its shift times t's coefficient in that expression
};
struct KeptCentring {
  std::vector<KeptTerm> terms;
  std::vector<double> g;
};
bool lmf_kept_centring(KeptCentring* k);
// L~ from L (kept columns, r of them), in place.
void lmf_centre_row(const KeptCentring& k, double* row, int r);
// b~ from b: m rows of r estimates, in place.
void lmf_centre_solution(const KeptCentring& k, double* solution, int r, int m);

// A coefficient row over all the design columns (aliased ones too) taken
// to the centred parametrization of the current fit, in place: L~_q = L_q -
// m_q L_P for each centred column q with its parent P (the intercept, a
// level's column, or the constant's columns together), by the columns'
// own values (the parents are never centred). Nothing without centring.
// Estimability is judged there: a deviation of a row from its estimable
// form is measured against coefficients that do not grow with a
// covariate's distance from 0.
void lmf_centre_full_row(const LmfState* s, double* row);

// The size of design column i of the current fit, the root of the sum of
// squares its singularity tolerance was taken of (the intercept's: of the
// weights): coefficients relating columns are judged on columns of these
// sizes, so that the units of a covariate do not decide them.
double lmf_column_size(const LmfState* s, int i);
