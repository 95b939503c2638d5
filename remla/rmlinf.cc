// The linear-combination kernel (see rmlinf.h) with its Satterthwaite and
// Kenward-Roger degrees of freedom.
#include "remla/rmlinf.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "classlib/zprbf.h"
#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "numeric/zeigen2.h"
#include "numeric/zigamma.h"
#include "numeric/zlgamma.h"
#include "numeric/zpgx2.h"
#include "numeric/zprobit.h"
#include "remla/rmlcentre.h"

namespace {

// Estimates linear combinations L b of a fit's coefficients and tests them, with standard errors,
// p-values, confidence limits and densities read from and written to one RmlLinComb record. A
// single coefficient takes a short path of its own; sets of rows go through evaluate, which forms
// L b and L C L', then a t statistic from the first row or an F statistic from the whole set, and
// on request a chi-square and an ANOVA-type test. Degrees of freedom must be computed while covOut
// still holds L C L', because the F path then sweeps it into its inverse. Results that cannot be
// formed are stored as missing values.
inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double miss() { return qor_missing_value('.'); }
bool bad(double v) { return std::isnan(v) || qor_is_missing(v); }

// x' S y for packed symmetric S of order n.
double qform(const double* S, int n, const double* x, const double* y) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (x[i] == 0) continue;
    double row = 0;
    for (int j = 0; j < n; ++j) row += S[pk(i, j)] * y[j];
    sum += x[i] * row;
  }
  return sum;
}

// Packed k x k L S L' of the k x p rows L and the packed p x p S.
void lsl(const double* L, int k, int p, const double* S, double* out) {
  std::vector<double> LS(static_cast<size_t>(k) * p, 0.0);
  for (int a = 0; a < k; ++a)
    for (int u = 0; u < p; ++u) {
      const double l = L[static_cast<size_t>(a) * p + u];
      if (l == 0) continue;
      for (int v = 0; v < p; ++v) LS[static_cast<size_t>(a) * p + v] += l * S[pk(u, v)];
    }
  for (int a = 0; a < k; ++a)
    for (int c = 0; c <= a; ++c) {
      double sum = 0;
      for (int v = 0; v < p; ++v) sum += LS[static_cast<size_t>(a) * p + v] * L[static_cast<size_t>(c) * p + v];
      out[pk(a, c)] = sum;
    }
}

// Full p x p product of packed symmetric A and B.
std::vector<double> sym_product(const double* A, const double* B, int p) {
  std::vector<double> out(static_cast<size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double sum = 0;
      for (int m = 0; m < p; ++m) sum += A[pk(i, m)] * B[pk(m, j)];
      out[static_cast<size_t>(i) * p + j] = sum;
    }
  return out;
}

// Whether the variance of a row is to be taken as zero: not a number, or
// not above tol times the largest value it could take given the variances
// on C's diagonal, (sum of |L_u| sqrt(C_uu))^2. The test is relative so that
// a column in large units, whose estimate and variance are small numbers,
// keeps its standard error; a row of an aliased column (zero in C) or one
// whose terms cancel to rounding still counts as zero.
bool zero_variance(double var, const double* L, int p, const double* C, double tol) {
  // For L = (1, -1) and variances 4 and 9 on C's diagonal, root is 2 + 3 = 5, so the variance
  // counts as zero unless it exceeds tol x 25. The negated comparison also catches a row whose
  // root and variance are both 0.
  if (std::isnan(var)) return true;
  double root = 0;
  for (int u = 0; u < p; ++u)
    if (L[u] != 0) root += std::fabs(L[u]) * std::sqrt(std::max(C[pk(u, u)], 0.0));
  return !(var > tol * root * root);
}

// Callers pass 0 for degrees of freedom they could not determine, and the lower bound turns that
// into 1. The upper bound is tested first; a NaN fails both comparisons and is returned as it is.
double clamp_ddf(double m, int maxDdf) {
  if (m > maxDdf) return maxDdf;
  if (m < 1) return 1;
  return m;
}

// P(F(1, d) > t2), missing on failure.
// P(chi-square(df) > x) for any positive df: the df of a chi-square
// statistic here may be computed (an ANOVA-type df of 0.9999999999999989 is
// 1, not 0). Missing when the tail cannot be computed.
double chi2_tail(double x, double df) {
  double lower = 0, upper = 0, density = 0;
  // A chi-square variable with df degrees of freedom, halved, is gamma with shape df / 2, hence
  // the two halved arguments. Writing the test as a negation sends a NaN df to the missing result
  // too.
  if (!(df > 0) || zigamma(x / 2, df / 2, &lower, &upper, &density) != 0) return miss();
  return upper;
}

// With t2 the square of a t statistic this is the two-sided p-value of that t on d degrees of
// freedom, the form sidedness expects.
double f1_tail(double t2, double d) {
  const double p = zprbf(t2, 1.0, d);
  return p < 0 ? miss() : p;
}

// Turns a two-sided p-value into a one-sided one by the sign of the statistic. With prob 0.04 and
// stat 2.1, sided 1 gives 0.02 and sided -1 gives 0.98; sided 0 leaves prob alone, as does a
// missing prob.
void sidedness(RmlLinComb* r) {
  if (bad(r->prob)) return;
  if (r->sided == -1) r->prob = r->stat < 0 ? r->prob / 2 : 1 - r->prob / 2;
  if (r->sided == 1) r->prob = r->stat > 0 ? r->prob / 2 : 1 - r->prob / 2;
}

// Summed in logs and exponentiated once, so that the beta function and the power do not underflow
// separately when d is large.
double t_density(double t, double d) {
  return std::exp(-std::log(d) / 2 - zlbeta(d / 2, 0.5) - (d + 1) / 2 * std::log(1 + t * t / d));
}

// Replaces a level outside the open interval (0, 1), NaN included, and stores the replacement in
// the record, where the caller sees it.
void fix_alpha(RmlLinComb* r) {
  if (!(r->alpha > 0 && r->alpha < 1)) r->alpha = 0.05;
}

// Estimate known, stdErr set: df, Hotelling, fScale and the chi-square value
// (steps shared by both evaluators).
void t_statistic(RmlLinComb* r, bool setNumDf) {
  r->stdErr = std::sqrt(r->covOut[0]);
  r->stat = r->estimate / r->stdErr;
  // Both methods take their rows from r->coef, and Satterthwaite also reads covOut. rmllife fills
  // covOut but not coef, so its caller must have put the matching row there when a ddfMethod is
  // combined with tMode.
  if (!r->hotelling && r->ddfMethod != 0 && r->tMode)
    r->denDf = r->ddfMethod == 1 ? KenwardRoger(r) : Satterthwaite(r);
  if (r->hotelling) {
    if (setNumDf) r->numDf = 1;
    Hotelling(r);
  }
  if (r->fScale != 0) r->stat *= r->fScale;
  // Squared after the scaling, so that in t mode this is the F(1, denDf) value that f1_tail needs.
  r->chiSqValue = r->stat * r->stat;
}

void evaluate(RmlLinComb* r, const double* given);

}  // namespace

void MissRmlLine(RmlLinComb* r) {
  const double m = miss();
  if (bad(r->estimate) || bad(r->denDf) || std::fabs(r->estimate) < r->tol) {
    r->prob = r->stat = r->stdErr = r->chiSqValue = r->denDf = m;
  } else {
    r->stdErr = 0;
    if (r->denDf == 0) {
      r->stat = r->chiSqValue = m;
      r->prob = m;
    } else {
      r->stat = r->chiSqValue = qor_missing_value(r->estimate > 0 ? 'I' : 'M');
      r->prob = 0;
    }
  }
  r->lower = r->upper = r->alpha = r->probChiSq = r->ordStat = m;
}

// Converts the statistic to an F, or to a t whose square is that F, and sets denDf; numDf must
// already be final. With hlDim 4, hlN 20 and numDf 3, a is 3, rr is 1 and m is 16. The hlps branch
// gives s = 1 and denDf = 18; the other gets B = 323/238, so denDf = 4 + 5/(85/238) = 18 and s = 1
// too. The factor is then 18/20 = 0.9.
void Hotelling(RmlLinComb* r) {
  const double a = r->hlDim - 1;
  const double rr = a != 0 ? r->numDf / a : 0;
  const double m = r->hlN - a - 1;
  double s = 0;
  if (r->hlps) {
    s = std::min(a, rr);
    r->denDf = m * s + 2;
  } else {
    const double B = m > 2 ? (a + m) * (rr + m) / ((m - 2) * (m + 1)) : 0;
    if (B > 1) {
      r->denDf = 4 + (r->numDf + 2) / (B - 1);
      s = (r->denDf - 2) / m;
    } else {
      r->denDf = 0;
      s = 0;
    }
  }
  if (r->hlN == 0 || s == 0) {
    // No scale factor exists here, so the statistic is set to 0 to keep the division below from
    // running with a zero divisor.
    r->stat = 0;
    return;
  }
  const double f = r->denDf / (r->hlN * s);
  r->stat *= r->tMode ? std::sqrt(f) : f;
}

// Handles coefficient i without a row of L: the estimate is beta[i] and the variance is the i-th
// diagonal of the covariance. A null beta or covB means the caller has already put the value in
// estOut[0] or covOut[0].
void rmllife(RmlLinComb* r, int i) {
  if (r->beta != nullptr) r->estOut[0] = r->beta[i];
  if (r->covB != nullptr) {
    const double* c = r->hotelling && r->ddfMethod == 1 ? r->adjCov : r->covB;
    r->covOut[0] = c[pk(i, i)];
  }
  r->estimate = r->estOut[0];
  const double var = r->covOut[0];
  // The variance is compared with tol itself, not with a relative bound as in zero_variance, since
  // there are no terms of a row to scale by. NaN also ends here, before the square root and
  // division in t_statistic.
  if (std::isnan(var) || !(var > r->tol)) {
    MissRmlLine(r);
    return;
  }
  t_statistic(r, true);
  if (r->tMode) {
    r->prob = r->denDf == 0 ? miss() : f1_tail(r->chiSqValue, r->denDf);
  } else {
    const double p = zpgx2(r->chiSqValue, 1);
    // The chi-square tail of a squared normal statistic is two-sided; with a ddfMethod set it is
    // halved to one tail, so 0.05 at 1.96 becomes 0.025.
    r->prob = bad(p) ? p : (r->ddfMethod != 0 ? p / 2 : p);
  }
  if (!(r->tMode && r->denDf == 0)) sidedness(r);
  if (r->ordinates) {
    if (r->tMode)
      r->ordStat = r->denDf == 0 ? miss() : t_density(r->stat, r->denDf);
    else
      r->ordStat = std::exp(-r->stat * r->stat / 2) * 0.3989422804014327 / r->stdErr;
  }
  if (r->cl) {
    fix_alpha(r);
    const double q = 1 - r->alpha / 2;
    if (r->tMode) {
      double t = 0;
      if (r->denDf <= 0 || zqt(q, r->denDf, &t) != 0) {
        r->lower = r->upper = miss();
      } else {
        r->lower = r->estimate - t * r->stdErr;
        r->upper = r->estimate + t * r->stdErr;
      }
    } else if (r->ddfMethod == 2) {
      // Limits from the chi-square distribution, for an estimate that behaves like a variance.
      // Without given degrees of freedom nu is twice the squared statistic: estimate 4 with
      // standard error 2 gives nu = 8, and at alpha 0.05 the limits are 32/17.53 = 1.83 and
      // 32/2.18 = 14.7. The larger quantile gives the lower limit because it is the divisor.
      const double nu = r->denDf != 0 ? r->denDf : 2 * r->chiSqValue;
      double hi = 0, lo = 0;
      r->lower = zqc(q, nu, &hi) == 0 && hi > 0 ? nu * r->estimate / hi : miss();
      r->upper = zqc(1 - q, nu, &lo) == 0 && lo > 0 ? nu * r->estimate / lo : miss();
      // A limit on the wrong side of the estimate is discarded. This happens for a negative
      // estimate: -4 with nu = 8 would give a lower limit of -1.83 and an upper one of -14.7.
      if (!bad(r->lower) && r->lower > r->estimate) r->lower = miss();
      if (!bad(r->upper) && r->upper < r->estimate) r->upper = miss();
    } else {
      const double z = zprobit(q);
      r->lower = r->estimate - z * r->stdErr;
      r->upper = r->estimate + z * r->stdErr;
    }
  }
}

void rmllif(RmlLinComb* r) {
  if (r->nRows == 0) {
    r->estimate = 0;
    MissRmlLine(r);
    return;
  }
  evaluate(r, r->coef);
}

// Evaluates rows written for the columns as given after converting a copy to the fit's columns, so
// that they match beta and the covariance. Without an active centring of the same width the two
// forms coincide and rmllif is enough.
void rml_lif_given(RmlLinComb* r, const RmlCentring* centring) {
  const int k = r->nRows, p = r->nCols;
  if (k == 0 || centring == nullptr || !centring->active() || centring->p != p) {
    rmllif(r);
    return;
  }
  double* given = r->coef;
  std::vector<double> fit(given, given + static_cast<size_t>(k) * p);
  centring->to_fit_rows(fit.data(), k);
  // The degrees-of-freedom methods read r->coef, so the converted rows must be in the record
  // during the call. The caller's pointer has to be put back afterwards, because fit is destroyed
  // on return.
  r->coef = fit.data();
  evaluate(r, given);
  r->coef = given;
}

namespace {

// rmllif on rows over the fit's columns; given: the same rows over the
// columns as given.
void evaluate(RmlLinComb* r, const double* given) {
  const int k = r->nRows, p = r->nCols;
  const double m = miss();
  const double* C = r->hotelling && r->ddfMethod == 1 ? r->adjCov : r->covB;
  for (int a = 0; a < k; ++a) {
    double sum = 0;
    for (int u = 0; u < p; ++u) sum += r->coef[static_cast<size_t>(a) * p + u] * r->beta[u];
    r->estOut[a] = sum;
  }
  lsl(r->coef, k, p, C, r->covOut);
  if (r->tMode) {
    r->estimate = r->estOut[0];
    const double var = r->covOut[0];
    // In t mode just the first row is tested. Returning here skips the chi-square and ANOVA-type
    // parts below, whose fields keep what they held on entry apart from those MissRmlLine sets.
    if (zero_variance(var, r->coef, p, C, r->tol)) {
      MissRmlLine(r);
      return;
    }
    t_statistic(r, false);
    r->prob = r->denDf != 0 ? f1_tail(r->chiSqValue, r->denDf) : m;
    if (r->denDf != 0) sidedness(r);
    if (r->ordinates) r->ordStat = r->denDf == 0 ? m : t_density(r->stat, r->denDf);
    if (r->cl) {
      fix_alpha(r);
      // A one-sided interval puts the whole of alpha in one tail, so 0.05 uses the 0.95 quantile
      // instead of 0.975, and the limit on the open side is reported missing.
      const double q = r->sided == 0 ? 1 - r->alpha / 2 : 1 - r->alpha;
      double t = 0;
      if (r->denDf <= 0 || zqt(q, r->denDf, &t) != 0) {
        r->lower = r->upper = m;
      } else {
        r->lower = r->sided == -1 ? m : r->estimate - t * r->stdErr;
        r->upper = r->sided == 1 ? m : r->estimate + t * r->stdErr;
      }
    }
  } else {
    r->estimate = r->estOut[0];
    // This has to precede the sweep below, which replaces L C L' in covOut by its inverse while
    // Satterthwaite needs the covariance itself. numDf must be non-zero on entry for the method to
    // run.
    if (!r->hotelling && r->ddfMethod != 0 && r->numDf != 0)
      r->denDf = r->ddfMethod == 1 ? KenwardRoger(r) : Satterthwaite(r);
    // A generalized inverse of L C L' by sweeping in order of the largest
    // relative pivot; its rank is the numerator df.
    std::vector<double> scale(static_cast<size_t>(k));
    const int rank = zsweepr(r->covOut, 0, k - 1, k, r->sweepStatus, scale.data(), r->work, r->tol, nullptr, "zd0");
    // The Wald statistic (L b)' (L C L')^- (L b), which reads the swept covOut.
    r->chiSqValue = qform(r->covOut, k, r->estOut, r->estOut);
    if (rank == 0 || r->chiSqValue < 0) {
      // Without a usable quadratic form, one row estimate within tol of zero is enough to make the
      // results missing. Otherwise the hypothesis is contradicted with no variance, and F is
      // reported as infinite with probability 0, provided there are denominator degrees of
      // freedom.
      bool nearZero = false;
      for (int a = 0; a < k; ++a) nearZero = nearZero || std::fabs(r->estOut[a]) < r->tol;
      if (nearZero) {
        r->chiSqValue = r->stat = r->prob = r->ordStat = m;
      } else {
        r->chiSqValue = r->stat = r->denDf != 0 ? qor_missing_value('I') : m;
        r->prob = r->denDf != 0 ? 0 : m;
        if (r->ordinates) r->ordStat = m;
      }
    } else {
      // Redundant rows do not count: three rows of which one is the sum of the others have rank 2,
      // and the statistic is divided by 2. numDf is set before Hotelling, which reads it.
      r->numDf = rank;
      r->stat = r->chiSqValue / rank;
      if (r->hotelling) Hotelling(r);
      if (r->fScale != 0) r->stat *= r->fScale;
      if (r->denDf != 0) {
        const double pr = zprbf(r->stat, r->numDf, r->denDf);
        r->prob = pr < 0 ? m : pr;
        if (r->ordinates) {
          const double n = r->numDf, d = r->denDf, F = r->stat;
          // Log of the F density, added up term by term so that the large powers of n, d and n F +
          // d cancel before exponentiation.
          r->ordStat = std::exp(n / 2 * std::log(n) + d / 2 * std::log(d) + (n / 2 - 1) * std::log(F) -
                                (n + d) / 2 * std::log(n * F + d) - zlbeta(n / 2, d / 2));
        }
      } else {
        r->prob = m;
        if (r->ordinates) r->ordStat = m;
      }
    }
  }
  if (r->chiSq) {
    if (r->numDf != 0 && !bad(r->chiSqValue)) {
      const double df = r->numDf;
      r->probChiSq = chi2_tail(r->chiSqValue, df);
      if (r->ordinates) {
        const double x = r->chiSqValue, h = df / 2;
        r->ordChiSq = x > 0 ? std::exp((h - 1) * std::log(x) - x / 2 - h * std::log(2.0) - std::lgamma(h)) : m;
      }
    } else {
      r->probChiSq = r->ordChiSq = m;
    }
  }
  if (r->anovaF) {
    // Q = generalized inverse of L L' (the rows as given), M = L' Q L; with
    // K = L C L' (the rows as the fit's) tr(M C) = tr(Q K), tr((M C)^2) =
    // tr((Q K)^2), b'M b = (L b)' Q (L b) and tr(M dC_j) = tr(Q L dC_j L').
    std::vector<double> LL(static_cast<size_t>(k) * (k + 1) / 2, 0.0);
    for (int a = 0; a < k; ++a)
      for (int c = 0; c <= a; ++c) {
        double sum = 0;
        for (int u = 0; u < p; ++u) sum += given[static_cast<size_t>(a) * p + u] * given[static_cast<size_t>(c) * p + u];
        LL[static_cast<size_t>(pk(a, c))] = sum;
      }
    std::vector<double> scale(static_cast<size_t>(k)), wk(2 * static_cast<size_t>(k) + 2);
    std::vector<char> st(static_cast<size_t>(k) + 1);
    const int rank = zsweepr(LL.data(), 0, k - 1, k, st.data(), scale.data(), wk.data(), r->tol, nullptr, "zd0");
    if (rank == 0) {
      r->anovaNumDf = r->anovaDenDf = r->anovaFValue = r->anovaProbF = r->anovaProbChiSq = m;
    } else {
      const size_t kk = static_cast<size_t>(k);
      // Full k x k products Q X of the packed Q and a packed X.
      auto times_q = [&](const std::vector<double>& X) {
        std::vector<double> out(kk * kk, 0.0);
        for (int a = 0; a < k; ++a)
          for (int c = 0; c < k; ++c) {
            double sum = 0;
            for (int e = 0; e < k; ++e) sum += LL[static_cast<size_t>(pk(a, e))] * X[static_cast<size_t>(pk(e, c))];
            out[static_cast<size_t>(a) * kk + static_cast<size_t>(c)] = sum;
          }
        return out;
      };
      std::vector<double> K(kk * (kk + 1) / 2);
      lsl(r->coef, k, p, C, K.data());
      const std::vector<double> W = times_q(K);
      double tr = 0, tr2 = 0;
      for (int i = 0; i < k; ++i) tr += W[static_cast<size_t>(i) * kk + static_cast<size_t>(i)];
      // The trace of W squared is the sum of W_ij W_ji; squaring the elements would be wrong for
      // an unsymmetric W.
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) tr2 += W[static_cast<size_t>(i) * kk + static_cast<size_t>(j)] * W[static_cast<size_t>(j) * kk + static_cast<size_t>(i)];
      if (tr == 0) {
        r->anovaNumDf = r->anovaDenDf = r->anovaFValue = r->anovaProbF = r->anovaProbChiSq = m;
      } else {
        std::vector<double> e(kk, 0.0);
        for (int a = 0; a < k; ++a)
          for (int u = 0; u < p; ++u) e[static_cast<size_t>(a)] += r->coef[static_cast<size_t>(a) * p + u] * r->beta[u];
        r->anovaQuad = qform(LL.data(), k, e.data(), e.data());
        // For one row the F is the squared t. With L = (1, -1), estimate 3 and variance 4, Q is
        // 1/2, tr is 2 and the quadratic form 4.5, so F = 2.25 = 9/4, and the numerator df is 4/4
        // = 1.
        r->anovaFValue = r->anovaQuad / tr;
        r->anovaNumDf = tr * tr / tr2;
        double v = 0;
        const int q = r->nCovParm;
        std::vector<double> g(static_cast<size_t>(q), 0.0);
        // g holds the derivatives of tr by the covariance parameters, and v below is the resulting
        // approximate variance of tr. Without dCov or asyCov v stays 0 and the denominator df
        // falls back to 1.
        for (int j = 0; j < q && r->dCov != nullptr; ++j) {
          std::vector<double> Kj(kk * (kk + 1) / 2);
          lsl(r->coef, k, p, r->dCov + static_cast<long>(j) * r->dStride, Kj.data());
          const std::vector<double> QK = times_q(Kj);
          for (int i = 0; i < k; ++i) g[static_cast<size_t>(j)] += QK[static_cast<size_t>(i) * kk + static_cast<size_t>(i)];
        }
        if (r->asyCov != nullptr) v = qform(r->asyCov, q, g.data(), g.data());
        r->anovaDenDf = v != 0 ? 2 * tr * tr / v : 1.0;
        const double pr = zprbf(r->anovaFValue, r->anovaNumDf, r->anovaDenDf);
        r->anovaProbF = pr < 0 ? m : pr;
        // The ANOVA-type F is about chi-square(f) / f with f its numerator
        // df: its chi-square form f F is compared with chi-square(f).
        if (r->chiSq) r->anovaProbChiSq = chi2_tail(r->anovaNumDf * r->anovaFValue, r->anovaNumDf);
      }
    }
  }
}

}  // namespace

// Rebuilds the chi-square form whose tail evaluate stores in anovaProbChiSq, so the statistic and
// its p-value stay consistent.
double rml_anova_chisq(const RmlLinComb* r) {
  return bad(r->anovaNumDf) || bad(r->anovaFValue) ? miss() : r->anovaNumDf * r->anovaFValue;
}

// Matches the mean of the F statistic to that of an F distribution, after splitting it into
// independent one-row t statistics. covOut must hold the unswept L C L'. Without the derivatives
// or the parameters' covariance the result is 1.
double Satterthwaite(RmlLinComb* r) {
  const int k = r->nRows, p = r->nCols, q = r->nCovParm;
  if (r->dCov == nullptr || r->asyCov == nullptr) return clamp_ddf(0, r->maxDdf);
  // Rows u_m with variances d_m: L itself for one row, else the rows
  // rotated to the eigenvectors of L C L'.
  std::vector<double> U(r->coef, r->coef + static_cast<size_t>(k) * p), d(static_cast<size_t>(k));
  if (k == 1) {
    d[0] = r->covOut[0];
  } else {
    // The eigen routine gets a copy, since evaluate still has to sweep covOut after this returns.
    std::vector<double> a(r->covOut, r->covOut + static_cast<size_t>(k) * (k + 1) / 2);
    std::vector<double> vec(static_cast<size_t>(k) * k), wk(9 * static_cast<size_t>(k) + 9);
    zeigen2(k, a.data(), d.data(), k, vec.data(), wk.data());
    for (int m = 0; m < k; ++m)
      for (int u = 0; u < p; ++u) {
        double sum = 0;
        for (int a2 = 0; a2 < k; ++a2) sum += vec[static_cast<size_t>(m) * k + a2] * r->coef[static_cast<size_t>(a2) * p + u];
        U[static_cast<size_t>(m) * p + u] = sum;
      }
  }
  std::vector<double> g(static_cast<size_t>(q)), nu(static_cast<size_t>(k));
  for (int m = 0; m < k; ++m) {
    const double* u = U.data() + static_cast<size_t>(m) * p;
    for (int j = 0; j < q; ++j) g[static_cast<size_t>(j)] = qform(r->dCov + static_cast<long>(j) * r->dStride, p, u, u);
    const double v = qform(r->asyCov, q, g.data(), g.data());
    // Twice the squared variance over the variance of its estimate: d = 4 with v = 3.2 gives 2 x
    // 16 / 3.2 = 10.
    nu[static_cast<size_t>(m)] = v != 0 ? 2 * d[static_cast<size_t>(m)] * d[static_cast<size_t>(m)] / v : 0;
  }
  double mdf = 0;
  if (k == 1) {
    mdf = nu[0];
  } else {
    double E = 0;
    // n / (n - 2) is the mean of a squared t and exists above 2 df, so smaller values are left out
    // of the sum. Two rows with 10 df each give E = 2.5 and 2 x 2.5 / (2.5 - 2) = 10. With 10 and
    // 2 df E is 1.25, not above k, and the clamp returns 1.
    for (double n : nu)
      if (n > 2) E += n / (n - 2);
    mdf = E > k ? 2 * E / (E - k) : 0;
  }
  return clamp_ddf(mdf, r->maxDdf);
}

double KenwardRoger(RmlLinComb* r) {
  const int l = r->nRows, p = r->nCols, q = r->nCovParm;
  const double tol = r->tol;
  // Cleared first so that a factor left from an earlier combination is not applied; callers take 0
  // as no scaling. It stays 0 for a single row.
  r->fScale = 0;
  if (r->dCov == nullptr || r->asyCov == nullptr) return clamp_ddf(0, r->maxDdf);
  const double* Phi = r->adjCov != nullptr ? r->adjCov : r->covB;
  std::vector<double> M(static_cast<size_t>(l) * (l + 1) / 2);
  lsl(r->coef, l, p, Phi, M.data());
  double mdf = 0, E = 0;
  if (l == 1) {
    std::vector<double> g(static_cast<size_t>(q));
    for (int j = 0; j < q; ++j)
      g[static_cast<size_t>(j)] = qform(r->dCov + static_cast<long>(j) * r->dStride, p, r->coef, r->coef);
    const double v = qform(r->asyCov, q, g.data(), g.data());
    mdf = v != 0 ? 2 * M[0] * M[0] / v : 0;
  } else {
    std::vector<double> scale(static_cast<size_t>(l)), wk(2 * static_cast<size_t>(l) + 2);
    std::vector<char> st(static_cast<size_t>(l) + 1);
    zsweepr(M.data(), 0, l - 1, l, st.data(), scale.data(), wk.data(), tol, nullptr, "zd0");
    // Theta = L' M^- L (packed p x p).
    std::vector<double> Theta(static_cast<size_t>(p) * (p + 1) / 2, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int a = 0; a < l; ++a)
          for (int c = 0; c < l; ++c)
            sum += r->coef[static_cast<size_t>(a) * p + i] * M[static_cast<size_t>(pk(a, c))] * r->coef[static_cast<size_t>(c) * p + j];
        Theta[static_cast<size_t>(pk(i, j))] = sum;
      }
    std::vector<std::vector<double>> TP(static_cast<size_t>(q));
    std::vector<double> t(static_cast<size_t>(q), 0.0);
    for (int i = 0; i < q; ++i) {
      // Theta times the i-th derivative matrix, kept for the pairwise traces below; t gets its own
      // trace.
      TP[static_cast<size_t>(i)] = sym_product(Theta.data(), r->dCov + static_cast<long>(i) * r->dStride, p);
      for (int a = 0; a < p; ++a) t[static_cast<size_t>(i)] += TP[static_cast<size_t>(i)][static_cast<size_t>(a) * p + a];
    }
    // trace(Theta P_i Theta P_j) = sum over (a, b) of (Theta P_i)_ab (Theta P_j)_ba.
    double A1 = 0, A2 = 0;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        const double w = r->asyCov[pk(i, j)];
        double tr = 0;
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b)
            tr += TP[static_cast<size_t>(i)][static_cast<size_t>(a) * p + b] * TP[static_cast<size_t>(j)][static_cast<size_t>(b) * p + a];
        // The loop visits one triangle of the symmetric parameter covariance, so off-diagonal
        // pairs count twice.
        const double f = i == j ? 1.0 : 2.0;
        A1 += f * w * t[static_cast<size_t>(i)] * t[static_cast<size_t>(j)];
        A2 += f * w * tr;
      }
    // Mean E and variance V of the statistic are approximated from A1 and A2, then matched to a
    // scaled F. With l = 2, A1 = 0.4 and A2 = 0.2: B = 0.4, g = 0, D = 8, c2 = 0.25, c3 = 0.5 and
    // E = 1/0.9. V is then 1.543, rho 0.625 and mdf = 4 + 4/0.25 = 20, with the scale factor 20 /
    // (1.111 x 18) = 1.
    const double B = (A1 + 6 * A2) / (2 * l);
    const double g = A2 != 0 ? ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2) : -3.0 / (l + 2);
    const double D = 3 * l + 2 * (1 - g);
    const double c1 = g / D, c2 = (l - g) / D, c3 = (l + 2 - g) / D;
    const double e = 1 - A2 / l;
    const bool s2 = std::fabs(1 - c2 * B) < tol, s3 = std::fabs(1 - c3 * B) < tol;
    double rho = 0;
    if (std::fabs(e) >= tol) {
      E = 1 / e;
      if (s2 || s3) {
        // A vanishing factor in V's denominator means an infinite variance; the huge rho stands
        // for it and brings mdf down to about 4.
        rho = 1e20;
      } else {
        const double V = 2 * (1 + c1 * B) / (l * (1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
        rho = V / (2 * E * E);
      }
    } else {
      E = 0;
      // Here the mean has no finite value. If 1 - c2 B vanishes as well, its square is cancelled
      // against that of e in rho; if neither factor vanishes, rho = 0 gives mdf = 2 - l, which the
      // clamp raises to 1.
      rho = s2 && s3 ? 1e20 : (s2 ? (1 + c1 * B) / (l * (1 - c3 * B)) : 0);
    }
    mdf = std::fabs(l * rho - 1) < tol ? 0 : 4 + (l + 2) / (l * rho - 1);
  }
  const double ddf = clamp_ddf(mdf, r->maxDdf);
  // Uses the clamped ddf, the value the p-value will be computed with. At ddf = 2 the factor would
  // divide by zero, and with E set to 0 there is no mean to match, so fScale stays 0 in both
  // cases.
  if (l > 1 && std::fabs(ddf - 2) >= tol && E >= tol) r->fScale = ddf / (E * (ddf - 2));
  return ddf;
}
