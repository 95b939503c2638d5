// Numerical core of the multivariate tests of MANOVA and REPEATED: the
// generalized symmetric eigenproblem H v = theta (H + E) v, the four
// multivariate criteria with their F approximations, the canonical analysis
// of the roots, the quadratic form M A M', row orthonormalisation, partial
// correlations of an error SSCP, Mauchly's sphericity criterion and the
// epsilon corrections of the univariate within-subject tests.
//
// Every routine works on caller-owned arrays and keeps no state. Packed
// matrices are lower triangles by rows: element (i, j), j <= i, at
// i(i+1)/2 + j. Missing results are the host's missing values ("." the
// ordinary one, ".I" an infinite F, "._" a cell without a value).
#pragma once

#include <cstdint>

// Smallest distance from 1 (and from 0) that the criteria treat as real.
constexpr double kMvEps = 1.110223024625157e-13;

// Cholesky factor of T (packed, overwritten by L; a pivot not above tol
// times its entry value counts as singular and its column becomes 0) and,
// in the same pass, H (packed) becomes L^-1 H L^-T with the rows and columns
// of the singular pivots set to 0. work: 3n doubles. Returns the number of
// singular pivots.
int zmred1(int n, double* h, double* t, double* work, double tol);

// Solves H v = theta T v for symmetric H and non-negative definite T (both
// packed, both overwritten). roots: n values in descending order; v:
// min(n, nvec) vectors of n doubles with v'Tv = 1 (components at singular
// pivots 0). work: 9n doubles. Returns the number of singular pivots of T,
// or a negative code when the eigen routine failed (invalid arguments
// included).
int zcanht(int n, double* h, double* t, double* roots, int nvec, double* v, double* work, double tol);

// F approximation of one criterion: kind 'W' Wilks' lambda, 'P' Pillai's
// trace, 'H' the Hotelling-Lawley trace, 'R' Roy's greatest root (lower case
// alike); t = v + q + 1 with v the error df, q the hypothesis df, p the
// number of response variables (less the singular pivots). Stores F and its
// degrees of freedom and returns the p-value; missing where no value exists,
// F = .I with p-value 0 for an infinite F.
double zmultf(int kind, double value, double t, int q, int p, double* f, double* numDF, double* denDF);

// The four criteria of the roots theta (descending, in [0, 1]) of one
// hypothesis: out[8c + 3..7] = value, F, numDF, denDF, p-value for c = 0
// Wilks, 1 Pillai, 2 Hotelling-Lawley, 3 Roy; out[0..2] = S, M, N.
// v: error df, q: hypothesis df, r: singular pivots. Returns 0, or 1 when
// v < p - r (message 193/16 is logged and out is not filled).
int zmulcom(const double* roots, int p, double v, int q, int r, double out[32]);

// One canonical variable of the canonical analysis.
struct CanonicalRecord {
  double canCorr;               // sqrt(theta)
  double adjCanCorr;            // adjusted canonical correlation, or missing
  double stdErr;                // (1 - theta) / sqrt(v + q)
  double squCanCorr;            // theta
  double eigenvalue;            // theta / (1 - theta); .I when theta is 1
  double difference;            // to the next eigenvalue; ._ on the last
  double proportion;            // of the sum of the eigenvalues
  double cumulative;            // running proportion
  double likelihoodRatio;       // product over the later roots of (1 - theta)
  double fValue, numDF, denDF, probF;  // Rao's F of the likelihood ratio
};

// Canonical analysis of the roots: k = min(q, p) records into out (room for
// p). p: response variables, v: error df, q: hypothesis df, r: singular
// pivots. Returns k.
int zcancom(const double* theta, int p, double v, int q, int r, CanonicalRecord* out);

// Structure correlations: out[i p + j] = correlation under the packed p x p
// matrix s between variable j and canonical variable i (vectors row i),
// i < k. Returns 1 when some variance was not positive (its entries are
// missing), else 0.
int struc(const double* s, const double* vectors, int p, int k, double* out);

// out (packed rows x rows) = M A M' for packed n x n A and row-major M
// (rows x n); a diagonal below the rounding level of A for its row of M is
// set to 0. work: n doubles.
void lmfrmqf(const double* a, const double* m, int rows, int n, double* out, double* work);

// M A M' as lmfrmqf, for an A of rank one (a hypothesis of one degree of
// freedom): A = h h' is factored first (h from the column of its largest
// diagonal element) and the result is (M h)(M h)'. The transformed values
// keep their digits where M A M' would cancel them, as for the intercept's
// hypothesis of responses far from 0 under contrasts of the responses.
// work: n doubles.
void lmfrmqf1(const double* a, const double* m, int rows, int n, double* out, double* work);

// Orthonormalises the rows of the row-major rows x cols matrix m in place by
// modified Gram-Schmidt; a row left with 1e-8 of its given length or less
// (it depends on the earlier rows) becomes 0. work: rows
// doubles (unused; kept for the callers' layout).
void zorth(double* m, int rows, int cols, double* work);

// Partial correlations of the packed error SSCP e (p variables, eDF error
// degrees of freedom): r (packed) the correlations, pv (packed) their
// two-sided p-values on eDF - 1 degrees of freedom (diagonal ._, missing
// where no test exists). sd: p doubles of scratch.
void mv_partial_corr(const double* e, int p, double eDF, double* r, double* pv, double* sd);

// Mauchly's criterion of the packed p x p matrix s with nu error degrees of
// freedom: *df = p(p+1)/2 - 1 always; *w, *chiSq, *prob. Returns 1 when
// computed, 0 when s is singular (W = .A) and -1 when it is not positive
// definite (W = .B); chiSq and prob are then missing. work: p(p+1)/2 doubles.
int spher(const double* s, int p, double nu, double* work, int* df, double* w, double* chiSq, double* prob);

// Greenhouse-Geisser epsilon tr(S)^2 / (p tr(S^2)) of the packed p x p
// matrix s (0 when tr(S^2) is 0).
double mv_gg_epsilon(const double* s, int p);

// Huynh-Feldt epsilon from the Greenhouse-Geisser one: raw value
// (N p ge - 2) / (p (nu - p ge)) (0 when nu - p ge is 0) and the value
// limited to [0, 1].
void mv_hf_epsilon(double ge, int p, double nu, double n, double* hfRaw, double* hf);

// P-value of F with degrees of freedom scaled by epsilon: 0 for F = .I,
// missing for another missing F.
double mv_adjusted_p(double f, double eps, double q, double dfe);

// Sum of the diagonal of a packed p x p matrix.
double mv_trace(const double* s, int p);

// Sum over the rows m of orthoM (rows x n) of m' H m for packed n x n H;
// 0 when negative. hDF 1 (a hypothesis of one degree of freedom, H of rank
// one) takes the sum from the factor h of H = h h', as lmfrmqf1 does.
double mv_trace_mhm(const double* orthoM, const double* h, int rows, int n, int hDF = 0);

// Decimals for printing x in a field of width w (the roots-and-vectors
// table's rule).
int mv_fmt(double x, int w);
