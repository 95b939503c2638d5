// Numerical core of the multivariate tests (see lmfmv.h).
#include "lmf/lmfmv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "classlib/zprbf.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zeigen2.h"
#include "numeric/zpgx2.h"
#include "numeric/zreltol.h"

namespace {

// Turns hypothesis and error matrices, stored as packed triangles, into roots, test statistics and
// p-values. zcanht reduces the problem with zmred1, calls the eigen routine and maps the vectors
// back through the Cholesky factor. The roots then feed zmulcom and zcancom, which both leave the
// F approximation to zmultf. The remaining routines build contrast matrices and quadratic forms
// and correct univariate tests for lack of sphericity. Results go to the caller's arrays, some
// inputs are overwritten on the way, and missing values mark what cannot be computed.
inline long ps(long i) { return i * (i + 1) / 2; }
// Either index order reaches the same element: (1, 2) and (2, 1) are both a[4]. A write therefore
// changes the matrix on both sides of the diagonal.
inline double& at(double* a, int i, int j) { return i >= j ? a[ps(i) + j] : a[ps(j) + i]; }
inline double at(const double* a, int i, int j) { return i >= j ? a[ps(i) + j] : a[ps(j) + i]; }

double missing() { return qor_missing_value('.'); }

// Upper-tail F probability, missing when the distribution routine fails.
double pf_upper(double f, double n1, double n2) {
  // The distribution routine reports failure by a negative value, which must not pass as a
  // probability.
  const double p = zprbf(f, n1, n2);
  return p < 0 ? missing() : p;
}

}  // namespace

int zmred1(int n, double* h, double* t, double* work, double tol) {
  double* lcol = work;
  double* hrow = work + n;
  double* diag = work + 2 * n;
  // The elimination changes the diagonal of T, so the entry values are saved first; each pivot is
  // judged against its own, which keeps the test independent of the variables' units.
  for (int k = 0; k < n; ++k) diag[k] = at(t, k, k);
  int singular = 0;
  for (int k = 0; k < n; ++k) {
    const double d = at(t, k, k);
    // A zero diagonal compares 0 with 0 and counts as singular, so it is not used as a divisor.
    if (!(d <= tol * diag[k])) {
      const double l = std::sqrt(d);
      at(t, k, k) = l;
      for (int i = k + 1; i < n; ++i) {
        at(t, i, k) /= l;
        lcol[i] = at(t, i, k);
      }
      for (int i = k + 1; i < n; ++i)
        for (int j = k + 1; j <= i; ++j) at(t, i, j) -= lcol[j] * lcol[i];
      // Row step of L^-1 H: row k scaled, the later rows reduced by it.
      for (int j = 0; j < n; ++j) hrow[j] = at(h, k, j) / l;
      // Only the part up to the diagonal is stored. The elements to its right share their storage
      // with column k, which the column step scales; storing them here would divide them by l
      // twice.
      for (int j = 0; j <= k; ++j) at(h, k, j) = hrow[j];
      for (int i = k + 1; i < n; ++i)
        for (int j = 0; j <= i; ++j) at(h, i, j) -= hrow[j] * lcol[i];
      // Column step of (...) L^-T.
      for (int i = k; i < n; ++i) {
        at(h, i, k) /= l;
        // From k on, hrow now holds column k after both steps. The row step has finished with the
        // old values, and the next update needs the new ones.
        hrow[i] = at(h, i, k);
      }
      for (int i = k + 1; i < n; ++i)
        for (int j = k + 1; j <= i; ++j) at(h, i, j) -= hrow[i] * lcol[j];
    } else {
      ++singular;
      // Through the symmetric access this clears row and column k of H together. With column k of
      // T also 0, the singular variable no longer affects the later pivots.
      for (int j = 0; j < n; ++j) at(h, k, j) = 0;
      for (int i = k; i < n; ++i) at(t, i, k) = 0;
    }
  }
  return singular;
}

int zcanht(int n, double* h, double* t, double* roots, int nvec, double* v, double* work, double tol) {
  const int r = zmred1(n, h, t, work, tol);
  const int m = std::min(n, nvec);
  const int rc = zeigen2(n, h, roots, m, v, work);
  // Invalid arguments compute nothing; the roots would be stale values.
  if (rc <= -30) return rc;
  // The eigen routine's code 99 is positive and would read as a count of singular pivots, so it is
  // returned negated.
  if (rc == 99) return -99;
  // The vectors belong to the reduced matrix. Solving with the transposed factor that zmred1 left
  // in t brings them back to the original variables, so this must follow the reduction.
  for (int j = 0; j < m; ++j) zbaksub(n, t, v + static_cast<long>(j) * n);
  return r;
}

// Each case sets the denominator degrees of freedom before it looks at the value, so they are
// reported even when the criterion is missing. F and an outcome code are collected first, and the
// p-value is formed once at the end.
double zmultf(int kind, double value, double t, int q, int p, double* f, double* numDF, double* denDF) {
  const double miss = missing();
  const double inf = qor_missing_value('I');
  const bool valueMissing = qor_is_missing(value);
  *f = *numDF = *denDF = miss;
  if (std::min(p, q) < 1 || (!valueMissing && value < 0)) return miss;
  const double pd = p, qd = q;
  // Recovers the error degrees of freedom from t = v + q + 1.
  const double v = t - qd - 1;
  const double s = std::min(pd, qd);
  *numDF = pd * qd;
  double F = miss;
  // Stores F and the denominator degrees of freedom through its captures and returns the outcome
  // code, not F. Roy's root uses it too when there is only one root.
  auto hotelling = [&](double u) -> double {
    // McKeon's form, else the Pillai-Samson form.
    const double a = v - pd;
    // a = 0 or a = 3 would make the divisor zero, so those cases go to the second form. For p = q
    // = 2 and v = 20, a = 18, b = 361 / 270 = 1.337, the denominator has 21.8 degrees of freedom
    // and c = 1.165.
    if (a * (a - 3) != 0) {
      const double b = (v - pd + qd - 1) * (v - 1) / (a * (a - 3));
      if (std::fabs(b - 1) > kMvEps) {
        const double ddf = 4 + (pd * qd + 2) / (b - 1);
        if (ddf > kMvEps && v - pd - 1 > 0) {
          const double c = (ddf - 2) / (v - pd - 1);
          if (c > kMvEps) {
            *denDF = ddf;
            // zmulcom passes a missing trace when a root is 1. The p-value is then 0, while F
            // stays missing.
            if (qor_is_missing(u)) return -1;
            F = (u / c) * ddf / *numDF;
            return 1;
          }
        }
      }
    }
    const double ddf = s * (v - pd - 1) + 2;
    if (ddf <= 0) return 0;
    *denDF = ddf;
    if (qor_is_missing(u)) return -1;
    if (u > kMvEps && s <= kMvEps) {
      F = inf;
      return -1;
    }
    F = (u / s) * ddf / *numDF;
    return 1;
  };
  double outcome = 0;  // 1 finite F, -1 p-value 0, 0 missing
  switch (kind) {
    case 'W':
    case 'w': {
      const double k2 = pd * pd + qd * qd - 5;
      // For p = q = 2, T = sqrt(12 / 3) = 2. When p and q are both 1, or 1 and 2, k2 is not
      // positive and T is 1.
      const double T = k2 > 0 ? std::sqrt((pd * pd * qd * qd - 4) / k2) : 1.0;
      const double ddf = (t - (pd + qd + 3) / 2) * T - pd * qd / 2 + 1;
      // Leaving with outcome 0 gives a missing F and p-value; only the numerator degrees of
      // freedom remain.
      if (ddf <= 0) break;
      *denDF = ddf;
      if (valueMissing) break;
      if (value == 0) {
        F = inf;
        outcome = -1;
        break;
      }
      // With p = q = 2, v = 20 and lambda = 0.25, y = 0.5 and ddf = 38, so F = 1 * 38 / 4 = 9.5. A
      // tiny lambda can bring y down to rounding level, hence the second check for an infinite F.
      const double y = std::pow(value, 1.0 / T);
      if (y <= kMvEps) {
        F = inf;
        outcome = -1;
        break;
      }
      F = (1 / y - 1) * ddf / *numDF;
      outcome = 1;
      break;
    }
    case 'P':
    case 'p': {
      const double ddf = s * (v - pd + s);
      if (ddf <= 0) break;
      *denDF = ddf;
      if (valueMissing) break;
      // Pillai's trace cannot exceed s, the number of roots that can differ from 0; at s the
      // divisor vanishes and F is infinite. With p = q = 2, v = 20 and a trace of 0.5, F = 0.5 /
      // 1.5 * 40 / 4 = 3.33.
      if (s - value > kMvEps) {
        F = value / (s - value) * ddf / *numDF;
        outcome = 1;
      } else {
        outcome = -1;
        if (value > kMvEps) F = inf;
      }
      break;
    }
    case 'H':
    case 'h':
      outcome = hotelling(value);
      break;
    case 'R':
    case 'r': {
      // With one root Roy's criterion equals the Hotelling-Lawley trace, so both get the same F.
      if (s == 1) {
        outcome = hotelling(value);
        break;
      }
      // With several roots this F is an upper bound, so the p-value is a lower bound. It replaces
      // the numerator degrees of freedom p q by the larger of p and q.
      const double mx = std::max(pd, qd);
      *numDF = mx;
      const double ddf = v - mx + qd;
      if (ddf <= 0) break;
      *denDF = ddf;
      if (valueMissing) {
        outcome = -1;
        break;
      }
      F = value * ddf / mx;
      outcome = 1;
      break;
    }
    default:
      *numDF = miss;
      return miss;
  }
  *f = F;
  if (outcome > 0) return pf_upper(F, *numDF, *denDF);
  if (outcome < 0) return 0.0;
  return miss;
}

int zmulcom(const double* roots, int p, double v, int q, int r, double out[32]) {
  const int pp = p - r;
  // Checked before anything is written: with too few error degrees of freedom the caller's array
  // keeps its old contents.
  if (v < pp) {
    xpmlog(193, 16);
    return 1;
  }
  for (int i = 0; i < 32; ++i) out[i] = 0;
  // No more than s roots can differ from 0, so later entries of roots are not read. For v = 20, p
  // = 2 and q = 3 the three parameters are S = 2, M = 0 and N = 8.5.
  const int s = std::min(q, pp);
  const double t = v + q + 1;
  out[0] = s;
  out[1] = (std::fabs(static_cast<double>(q - pp)) - 1) / 2;
  out[2] = (t - q - pp - 2) / 2;
  double wilks = 1, pillai = 0, hl = 0;
  bool degenerate = false;
  for (int i = 0; i < s; ++i) {
    const double th = roots[i];
    // A root of 1 would divide by zero in the trace. It is only flagged here, as Pillai's sum
    // still takes it.
    if (1 - th <= kMvEps) {
      degenerate = true;
    } else {
      wilks *= 1 - th;
      hl += th / (1 - th);
    }
    pillai += th;
  }
  const double miss = missing();
  if (degenerate) {
    wilks = 0;
    hl = miss;
  }
  // Uses the first root alone, so the roots must come in descending order. Roots 0.5 and 0.2 give
  // Wilks 0.4, Pillai 0.7, Hotelling-Lawley 1.25 and Roy 1.
  const double roy = s > 0 && 1 - roots[0] > kMvEps ? roots[0] / (1 - roots[0]) : miss;
  const double values[4] = {wilks, pillai, hl, roy};
  const char kinds[4] = {'W', 'P', 'H', 'R'};
  for (int c = 0; c < 4; ++c) {
    // Each criterion owns a block of eight, of which the last five are filled. The first three
    // hold S, M and N in block 0 and stay 0 in the others.
    double* b = out + 8 * c;
    b[3] = values[c];
    b[7] = zmultf(kinds[c], values[c], t, q, pp, b + 4, b + 5, b + 6);
  }
  return 0;
}

int zcancom(const double* theta, int p, double v, int q, int r, CanonicalRecord* out) {
  const int k = std::min(q, p);
  if (k <= 0) return 0;
  const int pp = p - r;
  const double miss = missing();
  const double inf = qor_missing_value('I');
  double c[256];
  // Up to 256 roots fit on the stack; a longer list is allocated and released before the return.
  double* cc = k <= 256 ? c : new double[static_cast<size_t>(k)];
  double sum = 0;
  for (int j = 0; j < k; ++j) {
    double x = theta[j];
    // Roots within rounding of 0 or 1 are set to exactly that. A root of 1 stays out of the sum,
    // since its infinite eigenvalue would spoil the proportions of the others.
    if (x < kMvEps) x = 0;
    if (1 - x < kMvEps) x = 1;
    else sum += x / (1 - x);
    cc[j] = x;
  }
  // When no eigenvalue adds to the sum, dividing by 1 gives proportions of 0 instead of 0 / 0.
  if (sum == 0) sum = 1;
  const double t = q + v + 1;
  double lastAdj = 1, cumulative = 0;
  for (int i = 0; i < k; ++i) {
    CanonicalRecord& rec = out[i];
    const double th = std::max(cc[i], 0.0);
    const double rho = std::sqrt(th);
    rec.canCorr = rho;
    rec.squCanCorr = th;
    rec.adjCanCorr = miss;
    if (t >= 2 && th >= 0.0001) {
      bool apart = true;
      double sumRatio = 0;
      for (int j = 0; j < k; ++j) {
        if (j == i) continue;
        const double d = th - cc[j];
        // The adjustment divides by the distance between roots, so one closer than 0.02 makes it
        // unusable and leaves it missing.
        if (d > -0.02 && d < 0.02) {
          apart = false;
          break;
        }
        sumRatio += cc[j] / d;
      }
      if (apart) {
        const double S = 2 * (1 - th) * sumRatio;
        const double a = (S + pp - th + q - 2) * (1 - th) / rho / (t - 1) / 2;
        if (a >= 0) {
          const double adj = rho - a;
          // Adjusted correlations may not rise from one record to the next; a value above the last
          // accepted one is left missing.
          if (adj <= lastAdj) {
            rec.adjCanCorr = adj;
            lastAdj = adj;
          }
        }
      }
    }
    rec.stdErr = t >= 2 ? std::sqrt((1 - th) * (1 - th) / (t - 1)) : miss;
    rec.difference = inf;
    if (1 - th <= kMvEps) {
      rec.eigenvalue = inf;
      rec.proportion = rec.cumulative = miss;
      // The roots descend, so the one before is 1 as well, and the difference of two infinite
      // eigenvalues has no value.
      if (i > 0) out[i - 1].difference = miss;
    } else {
      rec.eigenvalue = th / (1 - th);
      rec.proportion = rec.eigenvalue / sum;
      cumulative += rec.proportion;
      rec.cumulative = cumulative;
      // Roots 0.5 and 0.2 have eigenvalues 1 and 0.25, so the first record gets difference 0.75
      // and proportion 0.8.
      if (i < k - 1 && 1 - cc[i + 1] > kMvEps) rec.difference = rec.eigenvalue - cc[i + 1] / (1 - cc[i + 1]);
    }
    double lr = 1;
    for (int j = i; j < k; ++j) {
      if (1 - cc[j] <= kMvEps) {
        lr = 0;
        break;
      }
      lr *= 1 - cc[j];
    }
    rec.likelihoodRatio = lr;
    // Tests that root i and all later ones are 0. Lowering t, q and the variable count together by
    // i leaves the error degrees of freedom derived from them unchanged. Once a count falls below
    // 1, the F fields are missing.
    rec.probF = zmultf('W', lr, t - i, q - i, pp - i, &rec.fValue, &rec.numDF, &rec.denDF);
  }
  out[k - 1].difference = qor_missing_value('_');
  if (cc != c) delete[] cc;
  return k;
}

int struc(const double* s, const double* vectors, int p, int k, double* out) {
  int flag = 0;
  const double miss = missing();
  for (int i = 0; i < k; ++i) {
    const double* v = vectors + static_cast<long>(i) * p;
    double q = 0;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) q += v[a] * at(s, a, b) * v[b];
    double ci = 0;
    // The quadratic form is the canonical variable's variance; when it is not positive, all p
    // entries of this variable become missing.
    if (q > 0) ci = std::sqrt(q);
    else flag = 1;
    for (int j = 0; j < p; ++j) {
      const double sjj = at(s, j, j);
      double sj = 0;
      if (sjj > 0) sj = std::sqrt(sjj);
      else flag = 1;
      double dot = 0;
      for (int b = 0; b < p; ++b) dot += at(s, j, b) * v[b];
      // The covariance of variable j with the canonical variable, divided by both standard
      // deviations.
      out[static_cast<long>(i) * p + j] = ci * sj == 0 ? miss : dot / (ci * sj);
    }
  }
  return flag;
}

void lmfrmqf(const double* a, const double* m, int rows, int n, double* out, double* work) {
  double asum = 0;
  const long elems = ps(n);
  for (long i = 0; i < elems; ++i) asum += std::fabs(a[i]);
  // The rounding level follows the mean absolute element of A; with the squared mean element of
  // the row below, the test keeps its meaning when A or M is rescaled.
  const double tol = elems > 0 ? asum / static_cast<double>(elems) * 1.110223024625157e-16 * 1000 : 0;
  for (int i = 0; i < rows; ++i) {
    const double* mi = m + static_cast<long>(i) * n;
    // work = A m_i
    for (int b = 0; b < n; ++b) {
      double x = 0;
      for (int c = 0; c < n; ++c) x += at(a, b, c) * mi[c];
      work[b] = x;
    }
    for (int j = 0; j <= i; ++j) {
      const double* mj = m + static_cast<long>(j) * n;
      double x = 0;
      for (int b = 0; b < n; ++b) x += mj[b] * work[b];
      out[ps(i) + j] = x;
    }
    double sa = 0;
    for (int b = 0; b < n; ++b) sa += std::fabs(mi[b]);
    sa /= n;
    // A contrast without real variation would otherwise keep a small, possibly negative diagonal
    // made of rounding. Only the diagonal is reset.
    if (out[ps(i) + i] < tol * sa * sa) out[ps(i) + i] = 0;
  }
}

// h with a = h h' for a packed a of rank one, from the column of its largest
// diagonal element; false (h all 0) when that element is not positive.
static bool rank_one_factor(const double* a, int n, double* h) {
  // Dividing by the root of the largest diagonal keeps the error small. The packed matrix {4, 2,
  // 1} gives root 2 and h = (2, 1).
  int k = 0;
  for (int j = 1; j < n; ++j)
    if (at(a, j, j) > at(a, k, k)) k = j;
  const double akk = n > 0 ? at(a, k, k) : 0;
  if (!(akk > 0)) {
    for (int j = 0; j < n; ++j) h[j] = 0;
    return false;
  }
  const double root = std::sqrt(akk);
  for (int j = 0; j < n; ++j) h[j] = at(a, j, k) / root;
  return true;
}

void lmfrmqf1(const double* a, const double* m, int rows, int n, double* out, double* work) {
  const long elems = ps(rows);
  for (long i = 0; i < elems; ++i) out[i] = 0;
  // work receives the factor h. If A has no positive diagonal, the zeros already stored are the
  // result.
  if (!rank_one_factor(a, n, work)) return;
  std::vector<double> z(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const double* mi = m + static_cast<long>(i) * n;
    double x = 0;
    for (int j = 0; j < n; ++j) x += mi[j] * work[j];
    z[static_cast<size_t>(i)] = x;
  }
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j <= i; ++j) out[ps(i) + j] = z[static_cast<size_t>(i)] * z[static_cast<size_t>(j)];
}

void zorth(double* m, int rows, int cols, double*) {
  // Later rows change as earlier ones are projected out, so their given lengths must come from a
  // copy.
  const std::vector<double> original(m, m + static_cast<long>(rows) * cols);
  for (int i = 0; i < rows; ++i) {
    double* mi = m + static_cast<long>(i) * cols;
    // The row's length before the earlier rows are taken out of it: what
    // is left is judged against it, so the scale of the coefficients does
    // not decide which rows are dependent.
    double given = 0;
    for (int j = 0; j < cols; ++j) given += original[static_cast<size_t>(i) * cols + j] * original[static_cast<size_t>(i) * cols + j];
    double norm = 0;
    for (int j = 0; j < cols; ++j) norm += mi[j] * mi[j];
    norm = std::sqrt(norm);
    if (norm > zreltol(1e-8, std::sqrt(given))) {
      for (int j = 0; j < cols; ++j) mi[j] /= norm;
      // The new unit row is taken out of all later rows at once, so row i is already orthogonal to
      // its predecessors when its turn comes: (1, 0) and (1, 1) become (1, 0) and (0, 1).
      for (int k = i + 1; k < rows; ++k) {
        double* mk = m + static_cast<long>(k) * cols;
        double d = 0;
        for (int j = 0; j < cols; ++j) d += mi[j] * mk[j];
        for (int j = 0; j < cols; ++j) mk[j] -= d * mi[j];
      }
    } else {
      for (int j = 0; j < cols; ++j) mi[j] = 0;
    }
  }
}

void mv_partial_corr(const double* e, int p, double eDF, double* r, double* pv, double* sd) {
  const long elems = ps(p);
  for (long i = 0; i < elems; ++i) r[i] = e[i];
  zcovcor(p, r, sd);
  // The diagonal is set to exactly 1, whatever the scaling left there.
  for (int i = 0; i < p; ++i) r[ps(i) + i] = 1.0;
  // One degree of freedom goes to the correlation itself; with none left the p-values are missing.
  const int df = eDF - 1 > 0 ? static_cast<int>(eDF - 1) : 0;
  const double miss = missing();
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < i; ++j) {
      const double c = r[ps(i) + j];
      const double r2 = c * c;
      double pval;
      if (r2 == 0 || df == 0) pval = miss;
      else if (r2 >= 1) pval = 0;
      else {
        // The routine is given the squared t value: r = 0.6 on 16 degrees of freedom gives 16 *
        // 0.36 / 0.64 = 9, that is t = 3.
        pval = zpgt2(df * r2 / (1 - r2), df);
        if (pval == -2.0) pval = 0;
      }
      pv[ps(i) + j] = pval;
    }
    pv[ps(i) + i] = qor_missing_value('_');
  }
}

int spher(const double* s, int p, double nu, double* work, int* df, double* w, double* chiSq, double* prob) {
  *df = p * (p + 1) / 2 - 1;
  const double t = mv_trace(s, p);
  const long elems = ps(p);
  for (long i = 0; i < elems; ++i) work[i] = s[i];
  double logDet = 0;
  int result = 1;
  for (int i = 0; i < p; ++i) {
    // A pivot is zero when it is negligible against its own diagonal
    // element: a transformed variable that the earlier ones explain up to
    // rounding. The test is relative, so the responses' units do not move it.
    const double tol = zreltol(1e-8, s[ps(i) + i]);
    // Works row by row on the copy, so s stays intact. The log determinant is the sum of the logs
    // of the pivots, which cannot overflow as their product might.
    const double d = zchol(i, work, tol);
    if (d > tol) {
      logDet += std::log(d);
      continue;
    }
    // A pivot within the tolerance of 0 means a singular matrix; one clearly below it means the
    // matrix is not positive definite.
    result = d >= -tol ? 0 : -1;
    break;
  }
  if (result != 1) {
    *w = qor_missing_value(result == 0 ? 'A' : 'B');
    *chiSq = *prob = missing();
    return result;
  }
  // The log of det(S) / (tr(S) / p)^p. A diagonal of 1 and 3 gives W = 3 / 4; with nu = 10 the
  // factor is 1 - 12 / 120 = 0.9 and chi-square = 0.9 * 10 * 0.288 = 2.59 on 2 degrees of freedom.
  const double lw = logDet - p * std::log(t / p);
  *w = lw < 709.78271289339 ? std::exp(lw) : 1.7976931348623157e308;
  *chiSq = -(1 - (2.0 * p * p + p + 2) / (6.0 * p * nu)) * nu * lw;
  *prob = zpgx2(*chiSq, *df);
  return 1;
}

double mv_trace(const double* s, int p) {
  double t = 0;
  for (int i = 0; i < p; ++i) t += s[ps(i) + i];
  return t;
}

double mv_gg_epsilon(const double* s, int p) {
  double t2 = 0;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      const double x = s[ps(i) + j];
      // An off-diagonal element is stored once but stands twice in the full matrix. A diagonal of
      // 1 and 3 gives 16 / (2 * 10) = 0.8, and equal variances without covariances give 1.
      t2 += (i == j ? 1 : 2) * x * x;
    }
  const double t1 = mv_trace(s, p);
  return t2 > 0 ? t1 * t1 / (p * t2) : 0.0;
}

void mv_hf_epsilon(double ge, int p, double nu, double n, double* hfRaw, double* hf) {
  // The raw value can exceed 1: ge = 0.8, p = 2, nu = 10 and n = 12 give 17.2 / 16.8 = 1.02, which
  // is limited to 1.
  const double d = nu - p * ge;
  *hfRaw = d == 0 ? 0.0 : (n * p * ge - 2) / (p * d);
  *hf = std::min(1.0, std::max(0.0, *hfRaw));
}

double mv_adjusted_p(double f, double eps, double q, double dfe) {
  if (qor_is_missing(f)) {
    uint64_t a, b;
    const double inf = qor_missing_value('I');
    // The kinds of missing value are told apart by comparing their bits, since the missing test
    // alone does not say which one it is.
    std::memcpy(&a, &f, sizeof a);
    std::memcpy(&b, &inf, sizeof b);
    return a == b ? 0.0 : missing();
  }
  // F itself is unchanged; with eps = 0.5, 4 and 40 degrees of freedom become 2 and 20.
  return pf_upper(f, eps * q, eps * dfe);
}

double mv_trace_mhm(const double* orthoM, const double* h, int rows, int n, int hDF) {
  if (hDF == 1) {
    // A one-df hypothesis h h': the sum of the squared (m' h), whose digits
    // survive where m' H m cancels (an intercept far from 0).
    std::vector<double> v(static_cast<size_t>(n));
    if (!rank_one_factor(h, n, v.data())) return 0;
    double t = 0;
    for (int r = 0; r < rows; ++r) {
      const double* m = orthoM + static_cast<long>(r) * n;
      double x = 0;
      for (int j = 0; j < n; ++j) x += m[j] * v[static_cast<size_t>(j)];
      t += x * x;
    }
    return t;
  }
  double s = 0;
  for (int r = 0; r < rows; ++r) {
    const double* m = orthoM + static_cast<long>(r) * n;
    for (int j = 0; j < n; ++j) {
      const double* hj = h + ps(j);
      double x = 0;
      for (int a = 0; a < j; ++a) x += hj[a] * m[a];
      // Uses the stored triangle only: each product with an earlier column counts twice, the
      // diagonal one once.
      s += (2 * x + m[j] * hj[j]) * m[j];
    }
  }
  return s < 0 ? 0.0 : s;
}

int mv_fmt(double x, int w) {
  // g is the number of integer digits plus 2, and the small addend keeps exact powers of ten from
  // falling one short. For 1234.5 in width 10, g = 6 and the result is 3 decimals. When g exceeds
  // w the result can be negative: 1e9 in width 10 gives -2.
  if (x == 0) return 0;
  const double d = std::fabs(x);
  const int g = d < 10 ? 3 : static_cast<int>(std::log10(d) + 3.0001);
  if (g > w) return 8 - w;
  if (g + 2 > w) return 0;
  return std::min(w - g - 1, 8);
}
