// The fixed-effect columns taken about a centre. A covariate far from 0 (a
// year, a date, a map coordinate) makes its column nearly a multiple of the
// intercept's, and a column of a CLASS variable crossed with it nearly a
// multiple of that level's column: the cross-products then lose the digits
// the sweep judges pivots by, and the column was taken for aliased or its
// neighbours lost their tests. The data pass therefore takes each such
// column j about a centre c_j against the column (or columns) r_j whose
// values are 1 where j is active:
//
//   x~_j = x_j - c_j sum_k w_jk x_k,
//
// k over the references of j with weights w_jk: the intercept for an effect
// of continuous variables alone (under NOINT the columns of a first effect
// of CLASS variables, which sum to 1 in every row), and for an effect that
// crosses (or nests) continuous variables with CLASS variables the column of
// the same level combination of the effect of those CLASS variables alone,
// when the model has it. The centre is the covariate's first value
// in the data (a provisional origin: any value near the data keeps the
// digits, and it is known as the first row arrives), one per covariate (or
// product of covariates) for all its columns: the columns of x*g then sum to
// x's as they do as given, and a column the sweep aliases leans on the same
// columns centred or not. Where the references come before the
// centred columns, the columns in front of every column span the same
// space centred or not: the fit, the aliased columns and the Type 1 and 2
// hypotheses are those of the data as given. A reference after its column
// (x*g g) leaves the fit and the aliasing as they are, but not the columns
// in front of the centred ones: the Type 1 rows are then found on the
// columns as given.
//
// A product of two covariates whose own columns come before it is taken as
// (x - c_x)(z - c_z) = x z - (c_z x~ + c_x z~ + c_x c_z): its references are
// the factors' centred columns and the intercept. The steps therefore apply
// in order, each against the columns as the earlier ones left them (S =
// E_1 ... E_T).
//
// With S the unit triangular matrix of that change (X~ = X S), the fit runs
// on X~ and finds b~ and C~; the estimates of the columns as given are b =
// S b~ with covariance S C~ S', and a combination L b is L S b~: the
// inference forms every L b and L C L' from L S, which keeps the digits a
// combination of large terms would lose.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct RmlState;
struct LevModel;

// A reference of a centred column meaning "every column of the first
// effect" (NOINT with a first effect of CLASS variables alone).
constexpr int32_t kRmlCentreFirstEffect = -2;
// A column of the product of two covariates x z (or x x) taken as
// (x - c_x)(z - c_z): its factors' columns follow the references and keys,
// at s->xCentreRef[2 p + 2 j] and [2 p + 2 j + 1].
constexpr int32_t kRmlCentreProduct = -3;

// The data pass's plan: per fixed column its reference (-1 none) in
// s->xCentreRef and its covariate in s->xCentreKey, per covariate its
// centre in s->xCentre (missing until the first row that sets it); null
// when no column is centred. Called once the fixed model's levels are
// known.
void rml_centre_plan(RmlState* s);

// Takes the fixed columns of a design row about their centres, setting a
// column's centre from the first row in which its reference is not 0.
void rml_centre_row(RmlState* s, double* row);

// The change of parametrization of the fit.
struct RmlCentring {
  int p = 0;
  std::vector<int> cols;                                  // centred columns, ascending
  std::vector<double> centre;                             // per centred column
  std::vector<std::vector<std::pair<int, double>>> refs;  // per centred column: (column, weight)

  bool active() const { return !cols.empty(); }
  // A column taken about a centre against a later column (x*g before g):
  // the columns in front of it then span another space than as given, and
  // the sequential (Type 1 and 2) hypotheses are found on the columns as
  // given.
  bool refs_after() const;
  // Rows L (k x p, by rows) of a combination of the columns as given to L S
  // (the same combination of the fit's columns), and back (L S^-1).
  // Rows of stride doubles (p when 0) whose first p are the fixed columns.
  void to_fit_rows(double* L, int k, int stride = 0) const;
  void to_given_rows(double* L, int k, int stride = 0) const;
  void shift_rows(double* L, int k, int stride, double sign) const;
  // b = S b~ (the estimates of the columns as given) and b~ = S^-1 b.
  void to_given_beta(double* b) const;
  void to_fit_beta(double* b) const;
  // C = S C~ S' of a packed symmetric p x p matrix C~, and A = S^-T A~ S^-1
  // of the packed X'V^-1X of the fit.
  void to_given_cov(double* C) const;
  // C~ = S^-1 C S^-T (a covariance of the columns as given for the fit's).
  void to_fit_cov(double* C) const;
  void to_given_cross(double* A) const { to_given_packed(A, p); }
  // The same of a packed symmetric matrix of order n >= p whose first p
  // rows and columns are the fixed ones (the cross-products of [X Z y]).
  void to_given_packed(double* M, int n) const;
};

// The change as the data pass made it (s->xCentreRef, s->xCentre); empty
// when no column is centred.
RmlCentring rml_centring_raw(const RmlState* s);

// Replaces every reference that the sweep aliases by the kept columns it
// equals: D (n x n, row j of aliased column i at D[j n + i]) the aliasing
// rows of the fit's first n columns (n >= c.p) and swept their flags. A
// reference whose row leans on a centred column stays as it is. After it
// the estimate of an aliased column stays 0 in S b~.
void rml_centring_expand(RmlCentring& c, int n, const int16_t* swept, const double* D);

// The aliasing rows D (n x n as above) of the fit's columns carried to the
// columns as given (the first c.p of them are the fixed ones; c's
// references kept columns, see rml_centring_expand): a coefficient whose
// share of its column, |D_ji| sqrt(diag_j / diag_i), is not above tol is the
// rounding of the centres and becomes 0 (diag the diagonal of the given
// columns' cross-products).
void rml_centring_alias(const RmlCentring& c, int n, const int16_t* swept, double* D, const double* diag,
                        double tol);

// Per effect of model m (whose first c.p columns are the fixed ones): true
// when its Type 2 hypothesis found over the fit's columns is not that of the
// columns as given: a column taken about a centre is adjusted for (its
// effect does not contain the tested one) while its reference is not (it
// lies in the tested effect or in one that contains it), as x*g against g
// (a CLASS effect's Type 2 test compares its levels at the covariate's 0)
// or x against the intercept. Such rows are found on the columns as given.
std::vector<char> rml_centring_type2_given(const RmlCentring& c, const LevModel* m);
