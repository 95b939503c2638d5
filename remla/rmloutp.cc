// The predicted-value data sets of the MODEL statement: OUTPM= (marginal
// predictions x'b) and OUTP= (conditional predictions x'b + z'u with the
// random-effect predictions of the observation's subject). Every input
// variable of the BY group's observations is copied, followed by Pred,
// StdErrPred, DF, Alpha, Lower, Upper and Resid, and with the MODEL options
// VCIRM and VCIY the residuals L^-1 (y - X b) and L^-1 y scaled by the
// Cholesky root L of the subject's V (on the data scale, over the rows used
// by the fit; missing elsewhere).
//
// The conditional predictions are formed subject by subject from the
// subject's rows (all of them, those with a missing response too) and its
// V = Z G Z' + R on the data scale, with o the observed and m the missing
// rows, e_o = y_o - X_o b and C the covariance of b:
//   u = G Z_o' V_oo^-1 e_o; for a row (x, z) the prediction error variance
//   z'(G - G Z_o'V_oo^-1 Z_o G) z + d'C d, d = x - X_o'V_oo^-1 Z_o G z;
// with a REPEATED SUBJECT= effect a row whose response is missing is
// predicted from the observed responses of its subject (kriging):
//   Pred = x'b + v_mo'V_oo^-1 e_o, variance v_mm - v_mo'a + d'C d with
//   a = V_oo^-1 v_mo, d = X_o'a - x;
// its variance includes its own residual variance. Without one, NEWOBS adds
// the residual variance to the variance of a row whose response is missing.
// Rows with a missing response take no part in the fit.
//
// Without a REPEATED statement (R = sigma^2 W^-1) the predictions, their
// variances and the variances' derivatives come from the mixed-model
// equations of the subject's random columns (mme_rows, mme_target): V is
// never formed, so a model without SUBJECT= (one subject of every
// observation) costs the q x q equations and not the cube of its rows.
//
// Under DDFM=SATTERTHWAITE (without DFP=) and DDFM=KR every prediction has
// its own df: that of a combination of one element whose variance has the
// derivatives in the covariance parameters that conditional() forms, so that
// the kernel gives 2 var^2 / (g'W g). Under Kenward-Roger C is the adjusted
// covariance of b, and the variance of a kriged prediction gets the
// correction term of its subject (which its df leaves out). The same subject
// pass gives the derivatives of the random-effect solutions' variances and
// the pieces of the mixed-model equations of the MMEq tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevint.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "frame/xinit.h"
#include "remla/rmlfit.h"
#include "remla/rmlinfint.h"
#include "remla/rmlstmt.h"
#include "remla/rmlzcentre.h"

namespace {

using namespace rmlstmt;

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

enum Cell { kPred, kStdErrPred, kDf, kAlpha, kLower, kUpper, kResid, kVcirm, kVciy, kCells };

// Reads record `record` of a utility file of records of `doubles` values.
bool read_record(void* file, long record, double* buffer, int doubles) {
  const int bytes = 8 * doubles;
  if (xcpntd(file, static_cast<double>(record) * bytes) < 0) return false;
  return xcread(file, buffer, bytes) >= 0;
}

// Cholesky factor of the full n x n matrix a (row-major) in place, lower
// triangle; a pivot not above tol times its diagonal leaves a zero row.
void cholesky(std::vector<double>& a, int n, double tol) {
  for (int j = 0; j < n; ++j) {
    double d = a[static_cast<size_t>(j) * n + j];
    const double scale = std::fabs(d);
    for (int k = 0; k < j; ++k) d -= a[static_cast<size_t>(j) * n + k] * a[static_cast<size_t>(j) * n + k];
    const bool ok = d > tol * (scale > 0 ? scale : 1.0);
    const double root = ok ? std::sqrt(d) : 0.0;
    a[static_cast<size_t>(j) * n + j] = root;
    for (int i = j + 1; i < n; ++i) {
      double v = a[static_cast<size_t>(i) * n + j];
      for (int k = 0; k < j; ++k) v -= a[static_cast<size_t>(i) * n + k] * a[static_cast<size_t>(j) * n + k];
      a[static_cast<size_t>(i) * n + j] = ok ? v / root : 0.0;
    }
    for (int k = j + 1; k < n; ++k) a[static_cast<size_t>(j) * n + k] = 0.0;
  }
}

// x = A^-1 b for the factor L of A (zero rows of L give zeros).
std::vector<double> solve(const std::vector<double>& L, int n, std::vector<double> b) {
  for (int i = 0; i < n; ++i) {
    double v = b[static_cast<size_t>(i)];
    for (int k = 0; k < i; ++k) v -= L[static_cast<size_t>(i) * n + k] * b[static_cast<size_t>(k)];
    const double d = L[static_cast<size_t>(i) * n + i];
    b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
  }
  for (int i = n - 1; i >= 0; --i) {
    double v = b[static_cast<size_t>(i)];
    for (int k = i + 1; k < n; ++k) v -= L[static_cast<size_t>(k) * n + i] * b[static_cast<size_t>(k)];
    const double d = L[static_cast<size_t>(i) * n + i];
    b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
  }
  return b;
}

// The inverse of the full n x n matrix a (row-major, symmetric nonnegative
// definite) from its Cholesky factor; rows with a zero pivot give zeros.
std::vector<double> inverse_from_factor(const std::vector<double>& L, int n) {
  std::vector<double> inv(static_cast<size_t>(n) * n, 0.0), e(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[static_cast<size_t>(j)] = 1;
    const std::vector<double> c = solve(L, n, e);
    for (int i = 0; i < n; ++i) inv[static_cast<size_t>(i) * n + j] = c[static_cast<size_t>(i)];
  }
  return inv;
}

// The conditional predictions of one block of observations without R-side
// structure (R = sigma^2 W^-1) through the mixed-model equations, never
// forming V: with L L' = G, M = I + L'Z'R^-1Z L and
//   H = (G^-1 + Z'R^-1Z)^-1 = L M^-1 L',  u = H Z'R^-1 e,  E = H Z'R^-1 X,
// a row (x, z) has the prediction x'b + z'u and the variance
// (x - E'z)'C(x - E'z) + z'Hz, as v_mm - v_mo'V^-1 v_mo + d'Cd does on the
// dense path. The cost is that of the q x q equations and of the rows'
// nonzero random columns.
// The nonzero random columns of a row (none repeated).
struct ZRow {
  const int32_t* col = nullptr;
  const double* val = nullptr;
  int n = 0;
};

// Row i of the reload's Z rows kept as nonzeros.
ZRow z_row(const RmlFit& f, int i) {
  const int32_t a = f.zStart[static_cast<size_t>(i)], b = f.zStart[static_cast<size_t>(i) + 1];
  return {f.zCol.data() + a, f.zVal.data() + a, b - a};
}

struct MmeRows {
  int p = 0, q = 0;
  std::vector<double> H, E, u;  // q x q, q x p (rows), q
  std::vector<double> A, B;     // Z'R^-1Z (q x q) and Z'R^-1X (q x p, rows)
  bool hDiagonal = false, aDiagonal = false;
};

MmeRows mme_rows(const RmlState* s, const std::vector<double>& G, const std::vector<double>& b, double scale,
                 const std::vector<int>& o, const std::vector<double>& weight, const std::vector<double>& xRows,
                 const std::vector<double>& yObs) {
  MmeRows m;
  const int p = s->nFixedCols, q = s->nRandomCols;
  m.p = p;
  m.q = q;
  const size_t Q = static_cast<size_t>(q), P = static_cast<size_t>(p);
  std::vector<double> A(Q * Q, 0.0), Zre(Q, 0.0), ZRX(Q * P, 0.0);
  for (int i : o) {
    const double w = weight[static_cast<size_t>(i)] / scale;
    const ZRow z = z_row(*s->fit, i);
    double e = yObs[static_cast<size_t>(i)];
    for (int k = 0; k < p; ++k) e -= xRows[static_cast<size_t>(i) * P + k] * b[static_cast<size_t>(k)];
    for (int j = 0; j < z.n; ++j) {
      const size_t a = static_cast<size_t>(z.col[j]);
      const double za = w * z.val[j];
      for (int l = 0; l < z.n; ++l) A[a * Q + static_cast<size_t>(z.col[l])] += za * z.val[l];
      Zre[a] += za * e;
      for (int k = 0; k < p; ++k) ZRX[a * P + k] += za * xRows[static_cast<size_t>(i) * P + k];
    }
  }
  auto isDiagonal = [&](const std::vector<double>& X) {
    for (size_t a = 0; a < Q; ++a)
      for (size_t c = 0; c < Q; ++c)
        if (a != c && X[a * Q + c] != 0) return false;
    return true;
  };
  m.aDiagonal = isDiagonal(A);
  if (m.aDiagonal && isDiagonal(G)) {
    // Variance components: H = (G^-1 + A)^-1 elementwise, G / (1 + G A), a
    // zero or negative variance giving 0 as the factor would.
    m.hDiagonal = true;
    m.H.assign(Q * Q, 0.0);
    for (size_t a = 0; a < Q; ++a) {
      const double g = G[a * Q + a];
      m.H[a * Q + a] = g > 0 ? g / (1 + g * A[a * Q + a]) : 0.0;
    }
  } else {
    // L = the root of G (of a diagonal G its square roots, a zero or negative
    // variance giving a zero row, as the factor would).
    std::vector<double> L(G);
    if (isDiagonal(G))
      for (size_t a = 0; a < Q; ++a) L[a * Q + a] = G[a * Q + a] > 0 ? std::sqrt(G[a * Q + a]) : 0.0;
    else
      cholesky(L, q, s->sweepTol);
    // M = I + L'AL.
    std::vector<double> AL(Q * Q, 0.0), M(Q * Q, 0.0);
    for (size_t a = 0; a < Q; ++a)
      for (size_t k = 0; k < Q; ++k) {
        const double v = A[a * Q + k];
        if (v == 0) continue;
        for (size_t c = 0; c <= k; ++c) AL[a * Q + c] += v * L[k * Q + c];
      }
    for (size_t i = 0; i < Q; ++i)
      for (size_t a = i; a < Q; ++a) {
        const double l = L[a * Q + i];
        if (l == 0) continue;
        for (size_t c = 0; c < Q; ++c) M[i * Q + c] += l * AL[a * Q + c];
      }
    for (size_t i = 0; i < Q; ++i) M[i * Q + i] += 1;
    m.H.assign(Q * Q, 0.0);
    m.hDiagonal = isDiagonal(L) && isDiagonal(M);
    if (m.hDiagonal) {
      for (size_t a = 0; a < Q; ++a) m.H[a * Q + a] = M[a * Q + a] > 0 ? L[a * Q + a] * L[a * Q + a] / M[a * Q + a] : 0.0;
    } else {
      cholesky(M, q, s->sweepTol);
      const std::vector<double> Minv = inverse_from_factor(M, q);
      // H = L Minv L'.
      std::vector<double> LM(Q * Q, 0.0);
      for (size_t a = 0; a < Q; ++a)
        for (size_t k = 0; k <= a; ++k) {
          const double l = L[a * Q + k];
          if (l == 0) continue;
          for (size_t c = 0; c < Q; ++c) LM[a * Q + c] += l * Minv[k * Q + c];
        }
      for (size_t a = 0; a < Q; ++a)
        for (size_t c = 0; c < Q; ++c) {
          double sum = 0;
          for (size_t k = 0; k <= c; ++k) sum += LM[a * Q + k] * L[c * Q + k];
          m.H[a * Q + c] = sum;
        }
    }
  }
  m.u.assign(Q, 0.0);
  m.E.assign(Q * P, 0.0);
  for (size_t a = 0; a < Q; ++a)
    for (size_t c = 0; c < Q; ++c) {
      const double h = m.H[a * Q + c];
      if (h == 0) continue;
      m.u[a] += h * Zre[c];
      for (size_t k = 0; k < P; ++k) m.E[a * P + k] += h * ZRX[c * P + k];
    }
  m.A = std::move(A);
  m.B = std::move(ZRX);
  return m;
}

// The derivatives of G (q x q by rows, one per natural covariance
// parameter, combined from the fit's parameters as in subject_derivatives)
// and of R = sigma^2 W^-1, which without REPEATED is r_i W^-1.
struct MmeDerivs {
  std::vector<std::vector<double>> dG;
  std::vector<char> diagonal;  // dG_i has no off-diagonal element
  bool allDiagonal = true;
  std::vector<double> r;
};

// The covariance block of parameter k (defined below).
const RmlCovBlock* parameter_block(const RmlState* s, int k);

// dG/dtheta_m of the subject's q random columns into G (q x q by rows).
void g_derivative(RmlState* s, int m, std::vector<double>& G) {
  const int q = s->nRandomCols;
  const size_t qq = static_cast<size_t>(q) * q;
  std::vector<double> packed(s->gDiagonal ? static_cast<size_t>(q) : qq / 2 + static_cast<size_t>(q) + 1, 0.0);
  rmlgd(s, m, packed.data());
  G.assign(qq, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j)
      G[static_cast<size_t>(i) * q + j] = s->gDiagonal ? (i == j ? packed[static_cast<size_t>(i)] : 0.0) : packed[static_cast<size_t>(pk(i, j))];
}

MmeDerivs mme_derivatives(RmlState* s, const Inference& in, const std::vector<double>& Gstar) {
  const RmlFit& f = *s->fit;
  const int q = s->nRandomCols, q0 = s->nCovParms, qn = in.q;
  const size_t qq = static_cast<size_t>(q) * q;
  std::vector<std::vector<double>> bG(static_cast<size_t>(qn), std::vector<double>(qq, 0.0));
  std::vector<double> bR(static_cast<size_t>(qn), 0.0);
  for (int m = 0; m < qn; ++m) {
    std::vector<double>& G = bG[static_cast<size_t>(m)];
    if (m >= q0) {
      G = Gstar;
      bR[static_cast<size_t>(m)] = 1;
      continue;
    }
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(m)]) continue;
    const RmlCovBlock* b = parameter_block(s, m);
    if (b != nullptr && !b->rSide) {
      g_derivative(s, m, G);
    } else {
      bR[static_cast<size_t>(m)] = 1;
    }
  }
  MmeDerivs d;
  d.dG.assign(static_cast<size_t>(qn), std::vector<double>(qq, 0.0));
  d.diagonal.assign(static_cast<size_t>(qn), 1);
  d.r.assign(static_cast<size_t>(qn), 0.0);
  for (int i = 0; i < qn; ++i) {
    std::vector<double>& D = d.dG[static_cast<size_t>(i)];
    for (int m = 0; m < qn; ++m) {
      const double c = in.natural[static_cast<size_t>(i) * qn + m];
      if (c == 0) continue;
      const std::vector<double>& G = bG[static_cast<size_t>(m)];
      for (size_t e = 0; e < qq; ++e) D[e] += c * G[e];
      d.r[static_cast<size_t>(i)] += c * bR[static_cast<size_t>(m)];
    }
    for (size_t a = 0; a < static_cast<size_t>(q) && d.diagonal[static_cast<size_t>(i)]; ++a)
      for (size_t c = 0; c < static_cast<size_t>(q); ++c)
        if (a != c && D[a * q + c] != 0) {
          d.diagonal[static_cast<size_t>(i)] = 0;
          break;
        }
    d.allDiagonal = d.allDiagonal && d.diagonal[static_cast<size_t>(i)];
  }
  return d;
}

// Prediction x'b + z'u of a target (x, z) from the equations above, its
// variance z'Hz + d'Cd with d = E'z - x (= B'h - x, h = Hz) and, with
// `grad`, the variance's derivatives in the natural covariance parameters.
// As a = V^-1 Z G z = R^-1 Z h ((I - HA)G = H), with F = B - AE
// (= Z'V^-1X) and m = z - Ah the derivative dv_mm - 2 a'dv_mo + a'dV a
// + 2 (X'da)'Cd + d'dC d of the V form becomes
//   m'dG_i (m + 2 F C d) + r_i (h'Ah - 2 h'F C d) / sigma^2 - d'P_i d,
// plus r_i / w for a new observation's own residual (`own`, weight w).
// The prediction and variance cost z's nonzeros squared and times p. The
// derivatives are formed over the columns S where h, Ah and m can be
// nonzero: z's nonzeros when H, A and every dG_i are diagonal (variance
// components), else all q columns.
void mme_target(const MmeRows& m, const MmeDerivs* dd, const std::vector<double>& F, const Inference& in,
                const std::vector<double>& C, const double* x, const ZRow& z, double scale, bool own, double w,
                int xPacked, double* pred, double* var, double* grad) {
  const int p = m.p, q = m.q;
  const size_t Q = static_cast<size_t>(q), P = static_cast<size_t>(p);
  double value = 0, v = 0;
  std::vector<double> d(P), Cd(P, 0.0);
  for (size_t k = 0; k < P; ++k) {
    value += x[k] * in.b[k];
    d[k] = -x[k];
  }
  for (int j = 0; j < z.n; ++j) {
    const size_t c = static_cast<size_t>(z.col[j]);
    value += z.val[j] * m.u[c];
    for (int l = 0; l < z.n; ++l) v += z.val[j] * m.H[c * Q + static_cast<size_t>(z.col[l])] * z.val[l];
    for (size_t k = 0; k < P; ++k) d[k] += m.E[c * P + k] * z.val[j];
  }
  for (int k = 0; k < p; ++k)
    for (int l = 0; l < p; ++l) Cd[static_cast<size_t>(k)] += C[static_cast<size_t>(pk(k, l))] * d[static_cast<size_t>(l)];
  for (size_t k = 0; k < P; ++k) v += d[k] * Cd[k];
  if (pred != nullptr) *pred = value;
  *var = v;
  if (grad == nullptr || dd == nullptr) return;
  // The columns S, z on them, h = Hz (H symmetric), Ah, m = z - Ah, F C d.
  std::vector<int> S;
  std::vector<double> zs;
  if (m.hDiagonal && m.aDiagonal && dd->allDiagonal) {
    S.assign(z.col, z.col + z.n);
    zs.assign(z.val, z.val + z.n);
  } else {
    S.resize(Q);
    zs.assign(Q, 0.0);
    for (size_t c = 0; c < Q; ++c) S[c] = static_cast<int>(c);
    for (int j = 0; j < z.n; ++j) zs[static_cast<size_t>(z.col[j])] = z.val[j];
  }
  const size_t K = S.size();
  std::vector<double> h(K, 0.0), Ah(K, 0.0), mv(K), fcd(K, 0.0);
  for (size_t j = 0; j < K; ++j)
    for (int l = 0; l < z.n; ++l) h[j] += m.H[static_cast<size_t>(S[j]) * Q + static_cast<size_t>(z.col[l])] * z.val[l];
  double hAh = 0, hFcd = 0;
  for (size_t l = 0; l < K; ++l) {
    if (h[l] == 0) continue;
    for (size_t j = 0; j < K; ++j) Ah[j] += m.A[static_cast<size_t>(S[l]) * Q + static_cast<size_t>(S[j])] * h[l];
  }
  for (size_t j = 0; j < K; ++j) {
    const size_t c = static_cast<size_t>(S[j]);
    mv[j] = zs[j] - Ah[j];
    for (size_t k = 0; k < P; ++k) fcd[j] += F[c * P + k] * Cd[k];
    hAh += h[j] * Ah[j];
    hFcd += h[j] * fcd[j];
  }
  for (int i = 0; i < in.q; ++i) {
    const std::vector<double>& D = dd->dG[static_cast<size_t>(i)];
    const bool diagonal = dd->diagonal[static_cast<size_t>(i)];
    double g = 0;
    for (size_t j = 0; j < K; ++j) {
      if (mv[j] == 0) continue;
      const size_t c = static_cast<size_t>(S[j]);
      if (diagonal) {
        g += D[c * Q + c] * mv[j] * (mv[j] + 2 * fcd[j]);
        continue;
      }
      double row = 0;
      for (size_t l = 0; l < K; ++l) row += D[c * Q + static_cast<size_t>(S[l])] * (mv[l] + 2 * fcd[l]);
      g += mv[j] * row;
    }
    const double r = dd->r[static_cast<size_t>(i)];
    g += r * (hAh - 2 * hFcd) / scale;
    if (own) g += r / (w > 0 ? w : 1.0);
    const double* Pi = in.P.data() + static_cast<long>(i) * xPacked;
    for (int k = 0; k < p; ++k)
      for (int l = 0; l < p; ++l) g -= d[static_cast<size_t>(k)] * Pi[pk(k, l)] * d[static_cast<size_t>(l)];
    grad[i] = g;
  }
}

// F = B - AE = Z'V^-1X (q x p by rows).
std::vector<double> mme_f(const MmeRows& m) {
  const size_t Q = static_cast<size_t>(m.q), P = static_cast<size_t>(m.p);
  std::vector<double> F(m.B);
  for (size_t a = 0; a < Q; ++a)
    for (size_t c = 0; c < Q; ++c) {
      const double v = m.A[a * Q + c];
      if (v == 0) continue;
      for (size_t k = 0; k < P; ++k) F[a * P + k] -= v * m.E[c * P + k];
    }
  return F;
}

// The covariance block of parameter k: the last block whose first parameter
// is not above k (nullptr without blocks).
const RmlCovBlock* parameter_block(const RmlState* s, int k) {
  const RmlCovBlock* found = nullptr;
  for (int b = 0; b < s->blockCount; ++b) {
    if (s->covBlocks[b].firstParameter > k) break;
    found = &s->covBlocks[b];
  }
  return found;
}

// The derivatives of the current subject's V (n x n by rows, all its
// reloaded rows) and G (q x q) with respect to each natural covariance
// parameter, on the data scale: combinations (in.natural) of the
// derivatives of the fit's V* and G* with respect to its own parameters
// (G-side by rmlgd, R-side by rmlrd block by block; without a REPEATED
// statement a parameter outside the G blocks is the residual variance, whose
// derivative is diag(1/w)), and of V* and G* themselves for the profiled
// residual variance. Vstar and Gstar are V* and G* (by rows).
void subject_derivatives(RmlState* s, const Inference& in, int n, const std::vector<double>& Vstar,
                         const std::vector<double>& Gstar, std::vector<std::vector<double>>& dV,
                         std::vector<std::vector<double>>& dG) {
  RmlFit& f = *s->fit;
  const int q = s->nRandomCols, q0 = s->nCovParms, qn = in.q;
  const size_t nn = static_cast<size_t>(n) * n, qq = static_cast<size_t>(q) * q;
  std::vector<std::vector<double>> bV(static_cast<size_t>(qn)), bG(static_cast<size_t>(qn));
  std::vector<double> packed;
  for (int m = 0; m < qn; ++m) {
    std::vector<double>& V = bV[static_cast<size_t>(m)];
    std::vector<double>& G = bG[static_cast<size_t>(m)];
    V.assign(nn, 0.0);
    G.assign(qq, 0.0);
    if (m >= q0) {
      V = Vstar;
      G = Gstar;
      continue;
    }
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(m)]) continue;
    const RmlCovBlock* b = parameter_block(s, m);
    if (b != nullptr && !b->rSide) {
      g_derivative(s, m, G);
      // Z dG Z'.
      for (int i = 0; i < n; ++i) {
        const double* zi = s->zRows + static_cast<long>(i) * q;
        for (int a = 0; a < q; ++a) {
          if (zi[a] == 0) continue;
          for (int c = 0; c < q; ++c) {
            const double g = zi[a] * G[static_cast<size_t>(a) * q + c];
            if (g == 0) continue;
            for (int j = 0; j < n; ++j) V[static_cast<size_t>(i) * n + j] += g * s->zRows[static_cast<long>(j) * q + c];
          }
        }
      }
    } else if (s->modelKind != 1) {
      int o = 0;
      for (int blk = 0; blk < s->nRBlocks && o < n; ++blk) {
        const int sz = f.rBlockSizes[static_cast<size_t>(blk)];
        s->rBlockIndex = blk;
        packed.assign(static_cast<size_t>(sz) * (sz + 1) / 2 + 1, 0.0);
        rmlrd(s, m, packed.data());
        for (int i = 0; i < sz && o + i < n; ++i)
          for (int j = 0; j < sz && o + j < n; ++j)
            V[static_cast<size_t>(o + i) * n + o + j] = packed[static_cast<size_t>(pk(i, j))];
        o += sz;
      }
    } else {
      for (int i = 0; i < n; ++i)
        V[static_cast<size_t>(i) * n + i] = s->weightCount != 0 && s->weights != nullptr ? 1.0 / s->weights[i] : 1.0;
    }
  }
  dV.assign(static_cast<size_t>(qn), std::vector<double>(nn, 0.0));
  dG.assign(static_cast<size_t>(qn), std::vector<double>(qq, 0.0));
  for (int i = 0; i < qn; ++i)
    for (int m = 0; m < qn; ++m) {
      const double c = in.natural[static_cast<size_t>(i) * qn + m];
      if (c == 0) continue;
      for (size_t e = 0; e < nn; ++e) dV[static_cast<size_t>(i)][e] += c * bV[static_cast<size_t>(m)][e];
      for (size_t e = 0; e < qq; ++e) dG[static_cast<size_t>(i)][e] += c * bG[static_cast<size_t>(m)][e];
    }
}

// Adds the current subject's pieces of the mixed-model equations (rows o of
// the subject's reloaded rows; L the Cholesky root of V_oo, e = y_o -
// X_o b): R_oo on the data scale is the subject's R (rWork after rmlvmat)
// or, without a REPEATED statement, diag(sigma^2 / w).
void mme_pieces(RmlState* s, RmlMmeParts& m, int subject, const std::vector<int>& o,
                double scale, const std::vector<double>& weight, const std::vector<double>& L,
                const std::vector<double>& e) {
  const RmlFit& f = *s->fit;
  const int p = m.p, q = m.q, no = static_cast<int>(o.size()), c = p + q + 1;
  const int blk = m.blocks > 1 ? subject : 0;
  if (blk >= m.blocks) return;
  std::vector<double> R(static_cast<size_t>(no) * no, 0.0);
  for (int a = 0; a < no; ++a)
    for (int b = 0; b < no; ++b) {
      double v = 0;
      if (s->modelKind != 1)
        v = scale * s->rWork[pk(o[a], o[b])];
      else if (a == b)
        v = scale / (s->weightCount ? weight[static_cast<size_t>(o[a])] : 1.0);
      R[static_cast<size_t>(a) * no + b] = v;
    }
  cholesky(R, no, s->sweepTol);
  // [X Z y] and [X Z r] over the observed rows, solved with R and with V.
  std::vector<double> W(static_cast<size_t>(no) * c), U(static_cast<size_t>(no) * c);
  for (int a = 0; a < no; ++a) {
    const int i = o[static_cast<size_t>(a)];
    for (int k = 0; k < p; ++k) W[static_cast<size_t>(a) * c + k] = f.xRows[static_cast<size_t>(i) * p + k];
    for (int k = 0; k < q; ++k) W[static_cast<size_t>(a) * c + p + k] = s->zRows[static_cast<long>(i) * q + k];
    W[static_cast<size_t>(a) * c + p + q] = f.yObs[static_cast<size_t>(i)];
  }
  std::vector<double> col(static_cast<size_t>(no));
  for (int k = 0; k < c; ++k) {
    // Column k of [X Z y] solved with R, and of [X Z r] solved with V.
    for (int a = 0; a < no; ++a) col[static_cast<size_t>(a)] = W[static_cast<size_t>(a) * c + k];
    const std::vector<double> r = solve(R, no, col);
    const std::vector<double> v = solve(L, no, k == p + q ? e : col);
    for (int a = 0; a < no; ++a) U[static_cast<size_t>(a) * c + k] = r[static_cast<size_t>(a)];
    // Z'V^-1 column k (k < p: X, p..p+q-1: Z, last: the residual).
    for (int z = 0; z < q; ++z) {
      double sum = 0;
      for (int a = 0; a < no; ++a) sum += W[static_cast<size_t>(a) * c + p + z] * v[static_cast<size_t>(a)];
      if (k < p)
        m.ZVX[static_cast<size_t>(blk)][static_cast<size_t>(z) * p + k] += sum;
      else if (k < p + q)
        m.ZVZ[static_cast<size_t>(blk)][static_cast<size_t>(z) * q + k - p] += sum;
      else
        m.ZVr[static_cast<size_t>(blk)][static_cast<size_t>(z)] += sum;
    }
  }
  // [X Z]' R^-1 [X Z y].
  for (int a = 0; a < no; ++a)
    for (int j = 0; j < p + q; ++j) {
      const double w = W[static_cast<size_t>(a) * c + j];
      if (w == 0) continue;
      for (int k = 0; k < c; ++k) {
        const double v = w * U[static_cast<size_t>(a) * c + k];
        if (j < p) {
          if (k < p)
            m.XRX[static_cast<size_t>(j) * p + k] += v;
          else if (k < p + q)
            m.XRZ[static_cast<size_t>(blk)][static_cast<size_t>(j) * q + k - p] += v;
          else
            m.XRy[static_cast<size_t>(j)] += v;
        } else if (k >= p) {
          if (k < p + q)
            m.ZRZ[static_cast<size_t>(blk)][static_cast<size_t>(j - p) * q + k - p] += v;
          else
            m.ZRy[static_cast<size_t>(blk)][static_cast<size_t>(j - p)] += v;
        }
      }
    }
}

// What the subject pass computes: per record the conditional prediction,
// its variance and (with `derivs`) the derivatives of the variance with
// respect to the in.q natural parameters; the scaled residuals; and (with
// `solutionR`) the derivatives of the prediction-error variance of each
// random-effect solution.
struct Conditional {
  bool newObs = false, scaled = false, derivs = false, predictions = true, solutionR = false;
  bool kr = false;  // Kenward-Roger: the correction of a kriged prediction's variance
  // var: the variance reported; dfVar: the one the df is formed from (var
  // without the Kenward-Roger correction).
  std::vector<double> pred, var, dfVar, grad, vcirm, vciy, gradR;
  RmlMmeParts* mme = nullptr;  // accumulate the pieces of the equations
};

// The conditional predictions and their variances of every record of the
// group (missing for excluded records and where nothing can be computed).
// With `scaled`, also the observed rows' elements of L^-1 (y - X b) and
// L^-1 y, L the Cholesky root of the subject's V over its observed rows.
//
// Every prediction has the form x'b + v_mo'V_oo^-1 (y_o - X_o b), v_mo the
// covariance of the predicted quantity with the subject's observed
// responses and v_mm its variance (z'u: Z_o G z and z'G z; a response
// kriged from the observed ones, or a new observation: the rows of V), and
// the variance v_mm - v_mo'a + d'C d with a = V_oo^-1 v_mo, d = X_o'a - x.
// Its derivative with respect to a covariance parameter is
//   dv_mm - 2 a'dv_mo + a'dV_oo a + 2 (X_o'da)'C d + d'dC d,
//   da = V_oo^-1 (dv_mo - dV_oo a),
// with dC = C X'V^-1 dV V^-1 X C the derivative of the fixed-effect
// covariance (Kenward-Roger: the adjusted covariance takes the place of C,
// as in the variance itself).
void conditional(RmlState* s, const Inference& in, Conditional& out) {
  RmlFit& f = *s->fit;
  const int p = s->nFixedCols, q = s->nRandomCols, N = s->observationCount, qn = in.q;
  const double miss = qor_missing_value('.');
  const bool kriging = s->repeatedModel != nullptr && s->repeatedSubjects != nullptr && s->repeatedSubjects->count > 0;
  const bool derivs = (out.derivs || out.solutionR || (out.kr && kriging)) && in.derivs && qn > 0 &&
                      in.natural.size() == static_cast<size_t>(qn) * qn && in.P.size() >= static_cast<size_t>(qn) * s->xPackedSize;
  out.pred.assign(static_cast<size_t>(N), miss);
  out.var.assign(static_cast<size_t>(N), miss);
  out.dfVar.assign(static_cast<size_t>(N), miss);
  out.vcirm.assign(static_cast<size_t>(N), miss);
  out.vciy.assign(static_cast<size_t>(N), miss);
  out.grad.assign(derivs && out.derivs ? static_cast<size_t>(N) * qn : 0, 0.0);
  out.gradR.assign(derivs && out.solutionR ? static_cast<size_t>(s->nSubjects) * q * qn : 0, 0.0);
  // The solutions' variances use the unadjusted covariance of b.
  const std::vector<double>& Cu = in.adjusted.empty() ? in.C : in.adjusted;
  const double scale = s->profileMode > 1 ? s->sigma2 : 1.0;
  const int nResp = std::max(1, s->nResponses);
  const int wSlot = p + f.randomRowLength + nResp + s->rIndexCount + s->rowDataSize1 + s->rowDataSize2;
  std::vector<double> rec(static_cast<size_t>(std::max(s->obsRecordLength, 1)));

  const uint16_t objectivePass = s->objectivePass, reloadAll = s->reloadAllObs;
  const int32_t modelKind = s->modelKind;
  s->objectivePass = 1;
  s->reloadAllObs = 1;
  f.nextObsRecord = f.rBlockRunning = 0;
  // G on the data scale (q x q).
  std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
  if (q > 0) {
    rmlg(s);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j)
        G[static_cast<size_t>(i) * q + j] =
            scale * (s->gDiagonal ? (i == j ? s->gMatrix[i] : 0.0) : s->gMatrix[pk(i, j)]);
  }
  std::vector<double> Gstar(G);
  for (double& v : Gstar) v /= scale;
  // The random-effect solutions as given, each a combination of the fit's
  // columns (taken about a centre, see rmlzcentre.h).
  const auto targets = rml_zcentre_targets(s, rml_zmap(s));
  // The derivatives of G and R on the path of the equations (the same for
  // every subject), formed on first use.
  std::vector<MmeDerivs> dG0;
  // Without R-side structure and without scaled residuals or equation
  // pieces the predictions take the mixed-model equations, from the rows'
  // nonzero random columns.
  const bool mmePath = modelKind == 1 && q > 0 && !out.scaled && out.mme == nullptr;
  for (int subject = 0; subject < s->nSubjects; ++subject) {
    f.subjectIndex = subject;
    const long start = f.nextObsRecord;
    // Without REPEATED, and on the sparse path, the fit reads no rows; they
    // come through the row path of the reload.
    const uint16_t sparse = s->sparse;
    if (modelKind == 1) s->modelKind = 2;
    s->sparse = 0;
    f.zSparse = mmePath;
    rmlload(s);
    f.zSparse = false;
    // The responses as observed: the reload gives them less the data pass's
    // shift, and b has its intercept back.
    if (s->responseShift != 0)
      for (int i = 0; i < s->subjectObs; ++i)
        if (!qor_is_missing(f.yObs[static_cast<size_t>(i)])) f.yObs[static_cast<size_t>(i)] += s->responseShift;
    s->modelKind = modelKind;
    s->sparse = sparse;
    const long end = f.nextObsRecord;
    const int n = s->subjectObs;
    std::vector<long> records;
    for (long r = start; r < end && r < N; ++r)
      if (!s->obsExcluded[r]) records.push_back(r);
    if (n == 0 || static_cast<int>(records.size()) != n) continue;
    // The reload counts the rows with a missing response of each R block
    // apart from the others; V is over all of them.
    for (int b = 0; b < s->nRBlocks; ++b) f.rBlockSizes[static_cast<size_t>(b)] += f.rBlockRows[static_cast<size_t>(b)];
    // Observed rows: response present and a usable weight. A row whose
    // weight is missing or not positive takes no part; it is predicted
    // like an observed row, except a missing response under kriging.
    std::vector<int> o, mrows, unweighted;
    std::vector<double> weight(static_cast<size_t>(n), 1.0);
    for (int i = 0; i < n; ++i) {
      const bool observed = !qor_is_missing(f.yObs[static_cast<size_t>(i)]);
      if (s->weightCount) {
        rml_read_obs(s, records[static_cast<size_t>(i)], rec.data());
        const double w = rec[static_cast<size_t>(wSlot)];
        weight[static_cast<size_t>(i)] = w;
        if (qor_is_missing(w) || !(w > 0)) {
          if (observed || !kriging) unweighted.push_back(i);
          continue;
        }
      }
      (observed ? o : mrows).push_back(i);
    }
    // Without R-side structure and without scaled residuals or equation
    // pieces, the predictions, their variances and derivatives come from
    // the mixed-model equations: V of a large block is never formed.
    if (mmePath) {
      const MmeRows mm = mme_rows(s, G, in.b, scale, o, weight, f.xRows, f.yObs);
      MmeDerivs dd;
      std::vector<double> F;
      if (derivs) {
        if (dG0.empty()) dG0.emplace_back(mme_derivatives(s, in, Gstar));
        F = mme_f(mm);
      }
      const MmeDerivs* dp = derivs ? &dG0.back() : nullptr;
      auto predict = [&](int i, bool own, double w) {
        const size_t r = static_cast<size_t>(records[static_cast<size_t>(i)]);
        mme_target(mm, dp, F, in, in.C, f.xRows.data() + static_cast<long>(i) * p, z_row(f, i), scale, own, w, s->xPackedSize, &out.pred[r], &out.var[r],
                   out.grad.empty() ? nullptr : out.grad.data() + r * static_cast<size_t>(qn));
        if (own) out.var[r] += scale * (s->weightCount && w > 0 ? 1.0 / w : 1.0);
        out.dfVar[r] = out.var[r];
      };
      if (out.predictions) {
        for (const std::vector<int>* rows : {&o, &unweighted})
          for (int i : *rows) predict(i, false, 1.0);
        for (int i : mrows) predict(i, out.newObs, s->weightCount ? weight[static_cast<size_t>(i)] : 1.0);
      }
      if (!out.gradR.empty()) {
        const std::vector<double> x0(static_cast<size_t>(p), 0.0);
        for (int32_t j = 0; j < q; ++j) {
          double v = 0;
          const auto& l = targets[static_cast<size_t>(j)];
          std::vector<int32_t> cols;
          std::vector<double> vals;
          for (const auto& [c, w] : l) {
            cols.push_back(c);
            vals.push_back(w);
          }
          mme_target(mm, dp, F, in, Cu, x0.data(), ZRow{cols.data(), vals.data(), static_cast<int>(cols.size())}, scale,
                     false, 1.0, s->xPackedSize, nullptr, &v, out.gradR.data() + (static_cast<size_t>(subject) * q + j) * qn);
        }
      }
      continue;
    }
    s->gForm = -1;
    rmlvmat(s);
    std::vector<double> V(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) V[static_cast<size_t>(i) * n + j] = scale * s->vWork[pk(i, j)];
    std::vector<std::vector<double>> dV, dG;
    if (derivs) {
      std::vector<double> Vstar(V);
      for (double& v : Vstar) v /= scale;
      subject_derivatives(s, in, n, Vstar, Gstar, dV, dG);
    }
    const int no = static_cast<int>(o.size());
    std::vector<double> L(static_cast<size_t>(no) * no);
    for (int a = 0; a < no; ++a)
      for (int b = 0; b < no; ++b) L[static_cast<size_t>(a) * no + b] = V[static_cast<size_t>(o[a]) * n + o[b]];
    cholesky(L, no, s->sweepTol);
    auto xrow = [&](int i) {
      return std::vector<double>(f.xRows.begin() + static_cast<long>(i) * p, f.xRows.begin() + static_cast<long>(i + 1) * p);
    };
    std::vector<double> e(static_cast<size_t>(no));
    for (int a = 0; a < no; ++a) {
      double v = f.yObs[static_cast<size_t>(o[a])];
      for (int k = 0; k < p; ++k) v -= f.xRows[static_cast<size_t>(o[a]) * p + k] * in.b[static_cast<size_t>(k)];
      e[static_cast<size_t>(a)] = v;
    }
    const std::vector<double> ve = solve(L, no, e);
    if (out.scaled) {
      // Forward substitution with L (a zero pivot gives 0).
      auto lower = [&](std::vector<double> b) {
        for (int i = 0; i < no; ++i) {
          double v = b[static_cast<size_t>(i)];
          for (int k = 0; k < i; ++k) v -= L[static_cast<size_t>(i) * no + k] * b[static_cast<size_t>(k)];
          const double d = L[static_cast<size_t>(i) * no + i];
          b[static_cast<size_t>(i)] = d != 0 ? v / d : 0.0;
        }
        return b;
      };
      std::vector<double> yo(static_cast<size_t>(no));
      for (int a = 0; a < no; ++a) yo[static_cast<size_t>(a)] = f.yObs[static_cast<size_t>(o[a])];
      const std::vector<double> lr = lower(e), ly = lower(yo);
      for (int a = 0; a < no; ++a) {
        const long r = records[static_cast<size_t>(o[a])];
        out.vcirm[static_cast<size_t>(r)] = lr[static_cast<size_t>(a)];
        out.vciy[static_cast<size_t>(r)] = ly[static_cast<size_t>(a)];
      }
    }
    if (out.mme != nullptr && no > 0) mme_pieces(s, *out.mme, subject, o, scale, weight, L, e);
    // X_o' w for a vector w over the observed rows.
    auto xt = [&](const std::vector<double>& w) {
      std::vector<double> res(static_cast<size_t>(p), 0.0);
      for (int a = 0; a < no; ++a)
        for (int k = 0; k < p; ++k) res[static_cast<size_t>(k)] += f.xRows[static_cast<size_t>(o[a]) * p + k] * w[static_cast<size_t>(a)];
      return res;
    };
    // A target: x, its v_mo and v_mm, and the sources of their derivatives:
    // the random coefficients z (z'u; dv_mo = Z_o dG z, dv_mm = z'dG z), or
    // row i of V (kriged or new observation; `own` adds row i's own
    // residual variance to v_mm: dv_mm = dV_ii).
    struct Target {
      std::vector<double> x, z;
      int row = -1;
      bool zPart = true, own = false;
    };
    // Prediction, variance and derivatives of a target (C the covariance of b).
    // V_oo^-1 X_o (no x p by rows), formed on first use.
    std::vector<double> VX;
    auto vx = [&]() -> const std::vector<double>& {
      if (!VX.empty() || no == 0) return VX;
      VX.assign(static_cast<size_t>(no) * p, 0.0);
      std::vector<double> c(static_cast<size_t>(no));
      for (int k = 0; k < p; ++k) {
        for (int a = 0; a < no; ++a) c[static_cast<size_t>(a)] = f.xRows[static_cast<size_t>(o[a]) * p + k];
        const std::vector<double> sol = solve(L, no, c);
        for (int a = 0; a < no; ++a) VX[static_cast<size_t>(a) * p + k] = sol[static_cast<size_t>(a)];
      }
      return VX;
    };
    // Prediction, variance and derivatives of a target (C the covariance of
    // b); with `corr`, the Kenward-Roger correction of a kriged target's
    // variance, 2 sum_kl W_kl q_k' P q_l with P = V_oo^-1 - V_oo^-1 X_o C
    // X_o'V_oo^-1 and q_k = dv_mo,k - dV_oo,k (P v_mo + V_oo^-1 X_o C x)
    // (C the adjusted covariance), where P v_mo + V_oo^-1 X_o C x = a -
    // V_oo^-1 X_o C d.
    auto evaluate = [&](const Target& t, const std::vector<double>& C, double* pr, double* vr, double* grad,
                        double* corr = nullptr) {
      std::vector<double> vmo(static_cast<size_t>(no), 0.0), gz(static_cast<size_t>(q), 0.0);
      double vmm = 0;
      if (t.zPart) {
        for (int r = 0; r < q; ++r)
          for (int c = 0; c < q; ++c) gz[static_cast<size_t>(r)] += G[static_cast<size_t>(r) * q + c] * t.z[static_cast<size_t>(c)];
        for (int r = 0; r < q; ++r) vmm += t.z[static_cast<size_t>(r)] * gz[static_cast<size_t>(r)];
        for (int a = 0; a < no; ++a)
          for (int c = 0; c < q; ++c) vmo[static_cast<size_t>(a)] += s->zRows[static_cast<long>(o[a]) * q + c] * gz[static_cast<size_t>(c)];
      } else {
        vmm = V[static_cast<size_t>(t.row) * n + t.row];
        for (int a = 0; a < no; ++a) vmo[static_cast<size_t>(a)] = V[static_cast<size_t>(t.row) * n + o[a]];
      }
      const std::vector<double> a = solve(L, no, vmo);
      double value = 0, v = vmm;
      for (int k = 0; k < p; ++k) value += t.x[static_cast<size_t>(k)] * in.b[static_cast<size_t>(k)];
      for (int c = 0; c < no; ++c) {
        value += a[static_cast<size_t>(c)] * e[static_cast<size_t>(c)];
        v -= vmo[static_cast<size_t>(c)] * a[static_cast<size_t>(c)];
      }
      std::vector<double> d = xt(a);
      for (int k = 0; k < p; ++k) d[static_cast<size_t>(k)] -= t.x[static_cast<size_t>(k)];
      std::vector<double> Cd(static_cast<size_t>(p), 0.0);
      for (int k = 0; k < p; ++k)
        for (int l = 0; l < p; ++l) Cd[static_cast<size_t>(k)] += C[static_cast<size_t>(pk(k, l))] * d[static_cast<size_t>(l)];
      for (int k = 0; k < p; ++k) v += d[static_cast<size_t>(k)] * Cd[static_cast<size_t>(k)];
      if (pr != nullptr) *pr = value;
      *vr = v;
      if (corr != nullptr && !t.zPart && !dV.empty()) {
        const std::vector<double>& M = vx();
        std::vector<double> w(a);
        for (int b = 0; b < no; ++b)
          for (int k = 0; k < p; ++k) w[static_cast<size_t>(b)] -= M[static_cast<size_t>(b) * p + k] * Cd[static_cast<size_t>(k)];
        std::vector<std::vector<double>> qv(static_cast<size_t>(qn)), sv(static_cast<size_t>(qn)), tv(static_cast<size_t>(qn));
        for (int k = 0; k < qn; ++k) {
          const std::vector<double>& Dk = dV[static_cast<size_t>(k)];
          std::vector<double>& qk = qv[static_cast<size_t>(k)];
          qk.assign(static_cast<size_t>(no), 0.0);
          for (int b = 0; b < no; ++b) {
            double sum = Dk[static_cast<size_t>(t.row) * n + o[b]];
            for (int c = 0; c < no; ++c) sum -= Dk[static_cast<size_t>(o[b]) * n + o[c]] * w[static_cast<size_t>(c)];
            qk[static_cast<size_t>(b)] = sum;
          }
          sv[static_cast<size_t>(k)] = solve(L, no, qk);
          tv[static_cast<size_t>(k)] = xt(sv[static_cast<size_t>(k)]);
        }
        double sum = 0;
        for (int k = 0; k < qn; ++k)
          for (int l = 0; l < qn; ++l) {
            const double wkl = in.W[static_cast<size_t>(pk(k, l))];
            if (wkl == 0) continue;
            double form = 0;
            for (int b = 0; b < no; ++b) form += qv[static_cast<size_t>(k)][static_cast<size_t>(b)] * sv[static_cast<size_t>(l)][static_cast<size_t>(b)];
            for (int x = 0; x < p; ++x)
              for (int y = 0; y < p; ++y)
                form -= tv[static_cast<size_t>(k)][static_cast<size_t>(x)] * C[static_cast<size_t>(pk(x, y))] * tv[static_cast<size_t>(l)][static_cast<size_t>(y)];
            sum += wkl * form;
          }
        *corr = 2 * sum;
      }
      if (grad == nullptr) return;
      for (int i = 0; i < qn; ++i) {
        const std::vector<double>& Di = dV[static_cast<size_t>(i)];
        const std::vector<double>& Gi = dG[static_cast<size_t>(i)];
        std::vector<double> dvmo(static_cast<size_t>(no), 0.0);
        double dvmm = 0;
        if (t.zPart) {
          std::vector<double> gzi(static_cast<size_t>(q), 0.0);
          for (int r = 0; r < q; ++r)
            for (int c = 0; c < q; ++c) gzi[static_cast<size_t>(r)] += Gi[static_cast<size_t>(r) * q + c] * t.z[static_cast<size_t>(c)];
          for (int r = 0; r < q; ++r) dvmm += t.z[static_cast<size_t>(r)] * gzi[static_cast<size_t>(r)];
          for (int b = 0; b < no; ++b)
            for (int c = 0; c < q; ++c) dvmo[static_cast<size_t>(b)] += s->zRows[static_cast<long>(o[b]) * q + c] * gzi[static_cast<size_t>(c)];
        } else {
          for (int b = 0; b < no; ++b) dvmo[static_cast<size_t>(b)] = Di[static_cast<size_t>(t.row) * n + o[b]];
        }
        if (!t.zPart || t.own) dvmm = Di[static_cast<size_t>(t.row) * n + t.row];
        // u = dV_oo a; da = V_oo^-1 (dv_mo - u).
        std::vector<double> u(static_cast<size_t>(no), 0.0), rhs(static_cast<size_t>(no));
        double g = dvmm;
        for (int b = 0; b < no; ++b) {
          for (int c = 0; c < no; ++c) u[static_cast<size_t>(b)] += Di[static_cast<size_t>(o[b]) * n + o[c]] * a[static_cast<size_t>(c)];
          rhs[static_cast<size_t>(b)] = dvmo[static_cast<size_t>(b)] - u[static_cast<size_t>(b)];
          g += a[static_cast<size_t>(b)] * (u[static_cast<size_t>(b)] - 2 * dvmo[static_cast<size_t>(b)]);
        }
        const std::vector<double> xda = xt(solve(L, no, rhs));
        // in.P holds C X'V^-1 dV V^-1 X C with the sign of the derivative
        // of X'V^-1X (the df forms are quadratic in it): dC is its negative.
        const double* Pi = in.P.data() + static_cast<long>(i) * s->xPackedSize;
        for (int k = 0; k < p; ++k) {
          g += 2 * xda[static_cast<size_t>(k)] * Cd[static_cast<size_t>(k)];
          for (int l = 0; l < p; ++l) g -= d[static_cast<size_t>(k)] * Pi[pk(k, l)] * d[static_cast<size_t>(l)];
        }
        grad[i] = g;
      }
    };
    auto gradAt = [&](long r) { return out.grad.empty() ? nullptr : out.grad.data() + static_cast<size_t>(r) * qn; };
    auto target = [&](int i) {
      Target t;
      t.x = xrow(i);
      t.z.assign(s->zRows + static_cast<long>(i) * q, s->zRows + static_cast<long>(i + 1) * q);
      t.row = i;
      return t;
    };
    if (out.predictions) {
      for (const std::vector<int>* rows : {&o, &unweighted})
        for (int i : *rows) {
          const size_t r = static_cast<size_t>(records[static_cast<size_t>(i)]);
          evaluate(target(i), in.C, &out.pred[r], &out.var[r], gradAt(static_cast<long>(r)));
          out.dfVar[r] = out.var[r];
        }
      for (int i : mrows) {
        const long r = records[static_cast<size_t>(i)];
        Target t = target(i);
        double w = 1;
        if (kriging) {
          t.zPart = false;
        } else if (out.newObs) {
          // A new observation: its own residual variance, sigma^2 / w.
          t.own = true;
          if (s->weightCount) w = weight[static_cast<size_t>(i)];
        }
        double corr = 0;
        evaluate(t, in.C, &out.pred[static_cast<size_t>(r)], &out.var[static_cast<size_t>(r)], gradAt(r),
                 out.kr && kriging ? &corr : nullptr);
        if (t.own) out.var[static_cast<size_t>(r)] += scale * (s->weightCount && w > 0 ? 1.0 / w : 1.0);
        out.dfVar[static_cast<size_t>(r)] = out.var[static_cast<size_t>(r)];
        out.var[static_cast<size_t>(r)] += corr;
      }
    }
    if (!out.gradR.empty() && subject < s->nSubjects) {
      for (int j = 0; j < q; ++j) {
        Target t;
        t.x.assign(static_cast<size_t>(p), 0.0);
        t.z.assign(static_cast<size_t>(q), 0.0);
        for (const auto& [c, w] : targets[static_cast<size_t>(j)]) t.z[static_cast<size_t>(c)] = w;
        double v = 0;
        evaluate(t, Cu, nullptr, &v, out.gradR.data() + (static_cast<size_t>(subject) * q + j) * qn);
      }
    }
  }
  f.subjectIndex = f.nextObsRecord = f.rBlockRunning = 0;
  s->objectivePass = objectivePass;
  s->reloadAllObs = reloadAll;
  s->gForm = -1;
}

// The write list of a data set: the input variables, then the new ones
// bound to the cells.
void* define(RmlState* s, void* out, double* cells, bool vcirm, bool vciy) {
  void* ds = s->dataSet->ds;
  void* writeList = nullptr;
  int32_t inputVars = 0;
  xoinfo(ds, kDsItemNvars, &inputVars);
  int rc = xvputi(out, inputVars + kResid + 1 + (vcirm ? 1 : 0) + (vciy ? 1 : 0), 32, &writeList);
  if (rc < 0) qor_service_failed(rc);
  rc = xvputcv(writeList, ds, nullptr, inputVars, 0);
  if (rc < 0) qor_service_failed(rc);
  static const char* const names[kCells] = {"Pred", "StdErrPred", "DF", "Alpha", "Lower", "Upper", "Resid", "VCIRM", "VCIY"};
  for (int k = 0; k < kCells; ++k) {
    if ((k == kVcirm && !vcirm) || (k == kVciy && !vciy)) continue;
    HostVarDescriptor v{};
    xvnamei(&v);
    v.name = const_cast<char*>(names[k]);
    v.name_length = static_cast<int16_t>(std::strlen(names[k]));
    v.type = 1;
    v.length = 8;
    const int c = xvputd(writeList, &v, 0, &cells[k], 0, 0, 0);
    if (c < 0) qor_service_failed(c);
  }
  rc = xvpute(writeList);
  if (rc < 0) qor_service_failed(rc);
  return writeList;
}

}  // namespace

void rml_outp(RmlState* s, const Inference& in, int method) {
  RmlFit* f = s->fit;
  const int p = in.p;
  if (f == nullptr || s->utDataFile == nullptr || s->utObsFile == nullptr) return;
  ParsedStatement* m = nullptr;
  if (rmlfst("MODEL", &m) == 0 || m == nullptr) return;
  double alphaP = number(m, kModelAlphaP, 0.05);
  if (!(alphaP > 0 && alphaP < 1)) alphaP = 0.05;  // (337/172 said so)
  const double dfp = number(m, kModelDfp, 0.0);
  const bool newObs = flag(m, 37) != 0;
  const double miss = qor_missing_value('.');
  const int yAt = p + f->randomRowLength;
  std::vector<double> rec(static_cast<size_t>(std::max(s->obsRecordLength, 1)));
  // Per-prediction df by the computed methods (Satterthwaite only without DFP=).
  const int perRow = method == 1 || (method == 2 && dfp == 0) ? method : 0;
  const double baseDf = dfp > 0 ? dfp : in.residualDf;

  const bool scaled = s->vcirm || s->vciy;
  Conditional cond;
  cond.newObs = newObs;
  cond.scaled = scaled;
  cond.derivs = perRow != 0 && s->outpSet != nullptr;
  cond.kr = method == 1 && s->outpSet != nullptr;
  if (s->outpSet != nullptr || scaled) conditional(s, in, cond);
  const std::vector<double>&pred1 = cond.pred, &var1 = cond.var, &vcirm = cond.vcirm, &vciy = cond.vciy;
  for (int mode = 0; mode < 2; ++mode) {
    void* out = mode == 0 ? s->outpmSet : s->outpSet;
    if (out == nullptr) continue;
    double* cells = s->outpCells[mode];
    if (s->outpWrite[mode] == nullptr) s->outpWrite[mode] = define(s, out, cells, s->vcirm, s->vciy);
    cells[kAlpha] = alphaP;
    RmlLinComb r;
    rml_request(s, in, &r);
    r.maxDdf = in.residualDf;  // computed df of a prediction: at most the residual df
    LevRegistry* reg = &s->levRegistry;
    reg->model = s->fixedModel;
    reg->get_init(reg);
    long k = 0;
    while (reg->get_next(reg) != 0 && k < s->observationCount) {
      double posValue = -1;
      if (!read_record(s->utObsFile, k, &posValue, 1)) {
        xpmlog(337, 290);
        break;
      }
      ++k;
      const long pos = static_cast<long>(posValue);
      if (pos < 0 || pos >= s->observationCount || rml_read_obs(s, pos, rec.data()) < 0) {
        xpmlog(337, 290);
        break;
      }
      // An excluded observation keeps only its input variables and Alpha.
      for (int c = 0; c < kCells; ++c)
        if (c != kAlpha) cells[c] = miss;
      if (!s->obsExcluded[pos]) {
        // The response as observed (the record holds it less the data
        // pass's shift).
        const double yStored = rec[static_cast<size_t>(yAt)];
        const double y = qor_is_missing(yStored) ? yStored : yStored + s->responseShift;
        double est = 0, cov = 0, work[8] = {};
        char status[4] = {};
        r.nRows = 1;
        r.tMode = 1;
        r.sided = 0;
        r.cl = 1;
        r.alpha = alphaP;
        r.fScale = 0;
        r.estOut = &est;
        r.covOut = &cov;
        r.work = work;
        r.sweepStatus = status;
        r.denDf = baseDf;
        bool done = false;
        if (mode == 0) {
          // x'b with the variance x'Cx (and the df of the row) from the kernel.
          r.nCols = p;
          r.coef = rec.data();
          r.covB = const_cast<double*>(in.C.data());
          r.beta = const_cast<double*>(in.b.data());
          r.ddfMethod = perRow;
          rmllif(&r);
          done = true;
        } else if (!qor_is_missing(pred1[static_cast<size_t>(pos)]) && !qor_is_missing(var1[static_cast<size_t>(pos)])) {
          // The prediction as a combination of one element: its variance
          // and, for the per-row df, the derivatives of that variance with
          // respect to the covariance parameters (Kenward-Roger: the df is
          // formed from the variance without the correction of a kriged
          // prediction, see conditional()).
          double b = pred1[static_cast<size_t>(pos)], v = var1[static_cast<size_t>(pos)], one = 1;
          double m = cond.dfVar[static_cast<size_t>(pos)];
          r.nCols = 1;
          r.beta = &b;
          r.covB = &v;
          r.coef = &one;
          r.ddfMethod = 0;
          if (perRow != 0 && !cond.grad.empty()) {
            r.ddfMethod = perRow;
            r.dCov = cond.grad.data() + static_cast<size_t>(pos) * in.q;
            r.dStride = 1;
            r.adjCov = &m;
          }
          rmllife(&r, 0);
          done = true;
        }
        if (done) {
          cells[kPred] = r.estimate;
          cells[kStdErrPred] = r.stdErr;
          cells[kDf] = perRow == 1 && dfp > 0 ? dfp : r.denDf;
          cells[kLower] = r.lower;
          cells[kUpper] = r.upper;
          if (!qor_is_missing(y) && !qor_is_missing(r.estimate)) cells[kResid] = y - r.estimate;
        }
        if (scaled) {
          cells[kVcirm] = vcirm[static_cast<size_t>(pos)];
          cells[kVciy] = vciy[static_cast<size_t>(pos)];
        }
      }
      if (const int rc = xyvput(s->outpWrite[mode], 0); rc != 0) {
        DataSetRequest rq{};
        rq.handle = static_cast<HostDataSet*>(out);
        xofprc(&rq, rc, 4);
      }
    }
  }
}

std::vector<double> rml_random_gradients(RmlState* s, const Inference& in) {
  if (s->fit == nullptr || s->nRandomCols == 0) return {};
  Conditional cond;
  cond.predictions = false;
  cond.solutionR = true;
  conditional(s, in, cond);
  return cond.gradR;
}

RmlMmeParts rml_mme_parts(RmlState* s, const Inference& in) {
  RmlMmeParts m;
  if (s->fit == nullptr) return m;
  const int p = s->nFixedCols, q = s->nRandomCols;
  m.p = p;
  m.q = q;
  m.blocks = s->subjectBlocked ? std::max(1, s->nSubjects) : 1;
  const size_t B = static_cast<size_t>(m.blocks), P = static_cast<size_t>(p), Q = static_cast<size_t>(q);
  m.XRX.assign(P * P, 0.0);
  m.XRy.assign(P, 0.0);
  m.XRZ.assign(B, std::vector<double>(P * Q, 0.0));
  m.ZRZ.assign(B, std::vector<double>(Q * Q, 0.0));
  m.ZRy.assign(B, std::vector<double>(Q, 0.0));
  m.ZVX.assign(B, std::vector<double>(Q * P, 0.0));
  m.ZVZ.assign(B, std::vector<double>(Q * Q, 0.0));
  m.ZVr.assign(B, std::vector<double>(Q, 0.0));
  Conditional cond;
  cond.predictions = false;
  cond.mme = &m;
  conditional(s, in, cond);
  // G on the data scale.
  m.G.assign(Q * Q, 0.0);
  if (q > 0) {
    rmlg(s);
    const double scale = s->profileMode > 1 ? s->sigma2 : 1.0;
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j)
        m.G[static_cast<size_t>(i) * Q + static_cast<size_t>(j)] =
            scale * (s->gDiagonal ? (i == j ? s->gMatrix[i] : 0.0) : s->gMatrix[pk(i, j)]);
    s->gForm = -1;
  }
  return m;
}
