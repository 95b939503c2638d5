// The ridged Newton-Raphson technique (NRRIDG): Newton steps d solving
// (H + r I) d = -g, the step controlled by the ridge r instead of a line
// search. The Hessian is reduced once per iteration to a tridiagonal
// T = Q' H Q, so that each ridge trial factors only T + r I (linear in n).
//
// Bounds and linear constraints are kept through the active set
// (znlpact.h): the Hessian and gradient are reduced to its free subspace,
// and a trial step is cut at the first bound or constraint it meets.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kRidgeMax = 1.7976931348623157e298;
constexpr double kTol14 = 1.110223024625157e-14;

// Per-call state of the technique.
struct Nrr {
  NlpProblem* p;
  int n;
  std::vector<double> gradred;  // -g transformed by Q'
  std::vector<double> dw;       // [0,n) T diagonal, [n,2n) subdiagonal, [2n,4n) reduction scratch,
                                // [4n,5n) / [5n,6n) factor diagonal / subdiagonal
  std::vector<double> work;
  std::vector<double> hf;       // reduced Hessian, then its Householder vectors
  ActSet as;
  std::vector<int> lead = std::vector<int>(n + 1);  // first nonzero element of each reflection
  int k = 0;                    // free dimension
  int hessmod = 0;
  double ridge = 0.0, dslope = 0.0, rho = 1.0, rmin = 0.03125;
  // HESCAL: the rule of the column scale (0 none), D over the parameters
  // (or the null space of the active linear constraints), Dr over the free
  // subspace; iterations since the last (re)start.
  int rule = 0, itsince = 0;
  std::vector<double> D = std::vector<double>(n + 1, 1.0), Dr = std::vector<double>(n + 1, 1.0);
  std::vector<double> hd = std::vector<double>(n + 1, 0.0);
};

inline double* prow(double* a, int i) { return a + static_cast<size_t>(i) * (i + 1) / 2; }

// e = A d over the packed symmetric l x l matrix A. Four rows share each
// pass over the elements left of them: their dot products with d (four
// partial sums each, combined as (s0 + s2) + (s1 + s3)) and, by symmetry,
// their contributions to the elements of e on the left (added row by row).
__attribute__((target_clones("avx2", "default"))) void symv(int l, double* a, const double* d, double* e) {
  int j = 0;
  for (; j + 4 <= l; j += 4) {
    const double *r0 = prow(a, j), *r1 = prow(a, j + 1), *r2 = prow(a, j + 2), *r3 = prow(a, j + 3);
    const double f0 = d[j], f1 = d[j + 1], f2 = d[j + 2], f3 = d[j + 3];
    const v4d w0 = {f0, f0, f0, f0}, w1 = {f1, f1, f1, f1}, w2 = {f2, f2, f2, f2}, w3 = {f3, f3, f3, f3};
    v4d g0 = {0, 0, 0, 0}, g1 = g0, g2 = g0, g3 = g0;
    for (int m = 0; m < j; m += 4) {
      v4d x, y, q0, q1, q2, q3;
      LOAD4(x, d + m), LOAD4(y, e + m), LOAD4(q0, r0 + m), LOAD4(q1, r1 + m), LOAD4(q2, r2 + m), LOAD4(q3, r3 + m);
      g0 += q0 * x, g1 += q1 * x, g2 += q2 * x, g3 += q3 * x;
      y += q0 * w0;
      y += q1 * w1;
      y += q2 * w2;
      y += q3 * w3;
      STORE4(e + m, y);
    }
    double s0 = (g0[0] + g0[2]) + (g0[1] + g0[3]), s1 = (g1[0] + g1[2]) + (g1[1] + g1[3]);
    double s2 = (g2[0] + g2[2]) + (g2[1] + g2[3]), s3 = (g3[0] + g3[2]) + (g3[1] + g3[3]);
    // The 4 x 4 diagonal block: row a's elements left of and on the
    // diagonal go to e[j + a], those left of it also to e[j + b].
    s0 += r0[j] * f0;
    s1 += r1[j] * f0, s1 += r1[j + 1] * f1;
    s2 += r2[j] * f0, s2 += r2[j + 1] * f1, s2 += r2[j + 2] * f2;
    s3 += r3[j] * f0, s3 += r3[j + 1] * f1, s3 += r3[j + 2] * f2, s3 += r3[j + 3] * f3;
    s0 += r1[j] * f1, s0 += r2[j] * f2, s0 += r3[j] * f3;
    s1 += r2[j + 1] * f2, s1 += r3[j + 1] * f3;
    s2 += r3[j + 2] * f3;
    e[j] = s0, e[j + 1] = s1, e[j + 2] = s2, e[j + 3] = s3;
  }
  for (; j < l; ++j) {
    const double* rj = prow(a, j);
    const double fj = d[j];
    const double g = znlpvdot(j, rj, d);
    znlpvaxpy(j, fj, rj, e);
    e[j] = g + rj[j] * fj;
  }
}

// Lane masks: kLead[c] has its first c lanes set.
constexpr v4i kLead[5] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};
#define MASKED(v, c) ((v4d)((v4i)(v) & kLead[c]))
#define BLEND(y, x, c) ((v4d)(((v4i)(y) & kLead[c]) | ((v4i)(x) & ~kLead[c])))

// The reflection of row i (order i block to its left): the vector u from
// the row's elements scaled by the sum of their absolute values, h, the
// subdiagonal element e[i], and the row's last element before the
// diagonal set to scale * u[i - 1] (the row keeps the reflection). scale
// and h are 0 when the row is negligible. Returns whether the block left
// of the row is to be transformed (i > 1 and a reflection was formed).
struct Refl {
  double scale = 0.0, h = 0.0;
  int lead = 0;  // the first nonzero element of u (u_m = 0 below it)
  bool upd = false;
};
__attribute__((always_inline)) inline Refl house(int i, double* ri, double* u, double* e) {
  constexpr double kMin = 2.225073858507202e-308;
  const int l = i;
  Refl R;
  // The leading zeros of the row (whole groups of four) are passed over:
  // they add nothing to the sums and give zeros in u.
  int l0 = 0;
  for (; l0 + 4 <= l; l0 += 4) {
    v4d x;
    LOAD4(x, ri + l0);
    const v4i nz = x != 0.0;
    if ((nz[0] | nz[1] | nz[2] | nz[3]) != 0) break;
  }
  double scale = 0.0;
  {
    v4d sv = {0, 0, 0, 0};
    int k = l0;
    for (; k + 4 <= l; k += 4) {
      v4d x;
      LOAD4(x, ri + k);
      sv += x < 0 ? -x : x;
    }
    scale = (sv[0] + sv[2]) + (sv[1] + sv[3]);
    for (; k < l; ++k) scale += std::fabs(ri[k]);
  }
  if (l < 1 || scale <= kMin) {
    e[i] = 0.0;
    return R;
  }
  {
    std::fill(u, u + l0, 0.0);
    const v4d sc = {scale, scale, scale, scale};
    int k = l0;
    for (; k + 4 <= l; k += 4) {
      v4d x;
      LOAD4(x, ri + k);
      x /= sc;
      STORE4(u + k, x);
    }
    for (; k < l; ++k) u[k] = ri[k] / scale;
  }
  // znlpvdot's partial sums take element m into sum m mod 8: starting at a
  // multiple of eight leaves them as they are over the whole row.
  const int l8 = l0 & ~7;
  double h = znlpvdot(l - l8, u + l8, u + l8);
  const double f = u[l - 1];
  const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
  e[i] = scale * g;
  h -= f * g;
  u[l - 1] = f - g;
  ri[l - 1] = scale * u[l - 1];
  R.scale = scale;
  R.h = h;
  R.upd = l > 1;
  int lead = l0;
  while (lead < l - 1 && u[lead] == 0.0) ++lead;
  R.lead = lead;
  return R;
}

// Row j of the block less u_j p' + p_j u' (over its elements 0 .. j; the
// last group of four lanes is written back unchanged right of the
// diagonal, where the next row begins).
inline void update_row(double* rj, int j, const double* u, const double* p) {
  const double uj = u[j], pj = p[j];
  const v4d uv = {uj, uj, uj, uj}, pv = {pj, pj, pj, pj};
  int m = 0;
  for (; m + 4 <= j; m += 4) {
    v4d x, y, z;
    LOAD4(x, rj + m), LOAD4(y, p + m), LOAD4(z, u + m);
    x -= uv * y;
    x -= pv * z;
    STORE4(rj + m, x);
  }
  v4d x, y, z;
  LOAD4(x, rj + m), LOAD4(y, p + m), LOAD4(z, u + m);
  v4d w = x - uv * y;
  w -= pv * z;
  x = BLEND(w, x, j - m + 1);
  STORE4(rj + m, x);
}

// The same update of row j and, with the updated row, its part of the
// product q = B v of the next block B (rows and columns 0 .. j of the next
// step's block): its dot product with v goes to q_j, and its elements left
// of the diagonal times v_j are added to q (rows in ascending order, so
// that q_j is set before the rows below add to it).
// Without UPD only the product's part (the row as it is).
template <bool UPD>
inline void update_row_mv(double* rj, int j, const double* u, const double* p, const double* v, double* q) {
  const double uj = UPD ? u[j] : 0.0, pj = UPD ? p[j] : 0.0, vj = v[j];
  const v4d uv = {uj, uj, uj, uj}, pv = {pj, pj, pj, pj}, vv = {vj, vj, vj, vj};
  v4d g = {0, 0, 0, 0};
  int m = 0;
  for (; m + 4 <= j; m += 4) {
    v4d x, a, b;
    LOAD4(x, rj + m), LOAD4(a, v + m), LOAD4(b, q + m);
    if (UPD) {
      v4d y, z;
      LOAD4(y, p + m), LOAD4(z, u + m);
      x -= uv * y;
      x -= pv * z;
      STORE4(rj + m, x);
    }
    g += x * a;
    b += x * vv;
    STORE4(q + m, b);
  }
  v4d x, a, b;
  LOAD4(x, rj + m), LOAD4(a, v + m), LOAD4(b, q + m);
  if (UPD) {
    v4d y, z;
    LOAD4(y, p + m), LOAD4(z, u + m);
    v4d w = x - uv * y;
    w -= pv * z;
    x = BLEND(w, x, j - m + 1);
    STORE4(rj + m, x);
  }
  g += MASKED(x * a, j - m + 1);
  b += MASKED(x * vv, j - m);
  STORE4(q + m, b);
  q[j] = (g[0] + g[2]) + (g[1] + g[3]);
}

// The Householder reduction of the packed symmetric matrix a (order n) to
// tridiagonal form, from the last row up: the diagonal into work[0, n),
// the subdiagonal into work[n, 2n) (element i couples i and i - 1), and
// the reflections in the rows of a (row i: its vector in the elements left
// of the diagonal, scale * sqrt(h) on the diagonal; Q' is the product of
// the I - w w' / (scale^2 h)). Each step forms p = B u / h over its block
// B, p -= (u'p / 2h) u, and B -= u p' + p u'. The product of the next step
// is formed in the same pass over the block as this update (the next
// reflection comes from the block's last row, updated first), so that the
// block is read once per step. lead[i] gets the first nonzero element of
// row i's vector.
__attribute__((target_clones("avx2", "default"))) void tred(int n, double* a, double* work, int* lead) {
  double* dout = work;
  double* eout = work + n;
  thread_local std::vector<double> buf;
  const size_t len = static_cast<size_t>(n) + 8;
  if (buf.size() < 4 * len) buf.assign(4 * len, 0.0);
  double *u = buf.data(), *p = u + len, *un = p + len, *pn = un + len;
  bool pready = false;
  Refl R = house(n - 1, prow(a, n - 1), u, eout);
  for (int i = n - 1; i >= 0; --i) {
    double* ri = prow(a, i);
    Refl Rn;
    if (R.upd) {
      const int l = i;
      const int lead = R.lead;
      if (!pready) {
        // p = B u; the rows above the first nonzero of u add nothing.
        if (lead == 0) {
          symv(l, a, u, p);
        } else {
          std::fill(p, p + lead, 0.0);
          for (int j = lead; j < l; ++j) update_row_mv<false>(prow(a, j), j, u, p, u, p);
        }
      }
      const double h = R.h;
      {
        const v4d hv = {h, h, h, h};
        int k = 0;
        for (; k + 4 <= l; k += 4) {
          v4d x;
          LOAD4(x, p + k);
          x /= hv;
          STORE4(p + k, x);
        }
        for (; k < l; ++k) p[k] /= h;
      }
      const double hh = znlpvdot(l, p, u) / (h + h);
      znlpvaxpy(l, -hh, u, p);
      update_row(prow(a, l - 1), l - 1, u, p);
      Rn = house(l - 1, prow(a, l - 1), un, eout);
      // Rows above the first nonzero of u keep their values (u_j = 0 and
      // u_m = 0 for m <= j); rows above the first nonzero of the next
      // vector v have q_j = 0 and add nothing to q.
      const int lead2 = Rn.upd ? Rn.lead : l - 1;
      const int from = std::min(lead, lead2);
      if (Rn.upd) std::fill(pn, pn + from, 0.0);
      for (int j = from; j < l - 1; ++j) {
        const bool up = j >= lead, mv = j >= lead2;
        if (up && mv) update_row_mv<true>(prow(a, j), j, u, p, un, pn);
        else if (mv) update_row_mv<false>(prow(a, j), j, u, p, un, pn);
        else if (up) update_row(prow(a, j), j, u, p);
        if (Rn.upd && !mv) pn[j] = 0.0;
      }
      pready = Rn.upd;
    } else if (i >= 1) {
      Rn = house(i - 1, prow(a, i - 1), un, eout);
      pready = false;
    }
    dout[i] = ri[i];
    ri[i] = R.scale * std::sqrt(R.h);
    lead[i] = R.lead;
    R = Rn;
    std::swap(u, un);
    std::swap(p, pn);
  }
}

// Applies the reflections of tred to x: dir 0 forms Q' x, dir 1 Q x. The
// leading zeros of each vector are passed over (the dot product from a
// multiple of eight, where its partial sums are those of the whole row).
void trapp(int dir, int n, double* a, double* x, const int* lead) {
  for (int step = 1; step < n; ++step) {
    const int i = dir != 0 ? step : n - step;
    const double* u = prow(a, i);
    const double h = u[i];
    if (h == 0.0) continue;
    const int l0 = lead[i], l8 = l0 & ~7;
    const double s = (znlpvdot(i - l8, u + l8, x + l8) / h) / h;
    znlpvaxpy(i - l0, -s, u + l0, x + l0);
  }
}

bool eval_f(NlpProblem* p) {
  p->evalkind = 1;
  return p->objfn(p) == 0 && p->evalfail == 0.0;
}

// Evaluates what an iteration needs at x and prepares the tridiagonal
// system: -1 the objective failed, -2 the derivatives failed, else the
// number of diagonal elements of T at most eps (also in hessmod).
int gethes(Nrr& s, bool evalf, bool usehess) {
  NlpProblem* p = s.p;
  const int n = s.n;
  if (evalf) {
    if (!eval_f(p)) return -1;
    p->fdrv = p->f;
    if (p->lsq != 0 && is_missing(p->fexpdec)) p->fexpdec = std::fabs(p->f / 20.0);
  }
  if (p->conneedf != 0 && p->evalkind > 1 && !eval_f(p)) return -1;
  if (usehess) {
    p->evalkind = 3;
    if (p->hessfn != nullptr) {
      if (p->hessfn(p) != 0 || p->evalfail != 0.0) return -2;
    } else {
      // No second-derivative callback: the Hessian from differences of
      // analytic gradients.
      p->evalkind = 2;
      if (p->gradfn == nullptr || p->gradfn(p) != 0 || p->evalfail != 0.0) return -2;
      if (znlpfh3(p) != 0) return -2;
    }
  } else {
    hform_identity(p);
    p->evalkind = 2;
    if (p->gradfn(p) != 0 || p->evalfail != 0.0) return -2;
  }
  if (p->bounds != 0 || s.as.general()) {
    if (evalf) {
      s.as.start();
    } else {
      s.as.add();
      s.as.release();
    }
  }
  const int k = s.k = s.as.free();
  s.as.gmax();
  s.as.multipliers();
  std::vector<double> hp;  // a packed copy of a diagonal or sparse Hessian
  s.as.reduce_hess(hform_packed(p, hp), s.hf.data());
  s.as.reduce_vec(p->grad, s.gradred.data());
  // The GCONV2 measure: the largest |g_i| / sqrt(|f| H_ii) over the free
  // subspace.
  double rel = 0.0;
  for (int i = 0; i < k; ++i) {
    const double q = std::fabs(p->f) * std::fabs(s.hf[static_cast<size_t>(i) * (i + 3) / 2]);
    const double gi = std::fabs(s.gradred[i]);
    rel = std::max(rel, q > kTiny ? gi / std::sqrt(q) : (gi > 0.0 ? kDblMax : 0.0));
  }
  p->relgrad = rel;
  if (k == 0) {
    p->gmax = 0.0;
    s.hessmod = 0;
    return 0;
  }
  if (s.rule != 0) {
    // The reduced Hessian and gradient in the scaled variables D s: D from
    // the Hessian's diagonal (the reduced one under linear constraints).
    const bool lin = s.as.general();
    const int m = lin ? k : n;
    const double* H = lin ? s.hf.data() : hform_packed(p, hp);
    for (int i = 0; i < m; ++i) s.hd[i] = H[static_cast<size_t>(i) * (i + 3) / 2];
    hform_scale(s.hessmod != 0, s.rule, s.itsince == 0 || (lin && p->nactchg != 0), m, s.hd.data(), s.D.data());
    if (lin) std::copy(s.D.begin(), s.D.begin() + k, s.Dr.begin());
    else act_reduce_vec(p, s.D.data(), s.Dr.data());
    for (int i = 0; i < k; ++i) {
      s.gradred[i] /= s.Dr[i];
      double* row = prow(s.hf.data(), i);
      for (int j = 0; j <= i; ++j) row[j] /= s.Dr[i] * s.Dr[j];
    }
  }
  for (int i = 0; i < k; ++i) s.gradred[i] = -s.gradred[i];
  tred(k, s.hf.data(), s.dw.data() + 2 * n, s.lead.data());
  std::copy(s.dw.begin() + 2 * n, s.dw.begin() + 2 * n + k, s.dw.begin());
  std::copy(s.dw.begin() + 2 * n + k, s.dw.begin() + 2 * n + 2 * k, s.dw.begin() + n);
  trapp(0, k, s.hf.data(), s.gradred.data(), s.lead.data());
  int cnt = 0;
  for (int i = 0; i < k; ++i)
    if (s.dw[i] <= kEps) ++cnt;
  s.hessmod = cnt;
  return cnt;
}

// The first ridge: 1e-8 times the smallest absolute diagonal element, at
// least rmin.
double getnewr(int k, const double* diag, double rmin) {
  double m = kDblMax;
  for (int i = 0; i < k; ++i) m = std::min(m, std::fabs(diag[i]));
  return std::max(1e-8 * m, rmin);
}

// Cholesky factor of the tridiagonal T + r I (diagonal d, subdiagonal e,
// e[i] coupling i - 1 and i): false when a pivot is not above
// tol * min(1, largest absolute element). ld gets the reciprocals of the
// factor's diagonal, le its subdiagonal.
bool factor(int k, double tol, const double* d, const double* e, double r, double* ld, double* le) {
  double big = 0.0;
  for (int i = 0; i < k; ++i) big = std::max({big, std::fabs(d[i] + r), i > 0 ? std::fabs(e[i]) : 0.0});
  const double floor = tol * std::min(1.0, big);
  // The pivots p_i = d_i + r - e_i^2 / p_(i-1) first (the square roots and
  // the factor's subdiagonal e_i / sqrt(p_(i-1)) do not hold up the next
  // pivot), kept in ld.
  double prev = 0.0;
  for (int i = 0; i < k; ++i) {
    double piv = d[i] + r;
    if (i > 0) piv -= e[i] * e[i] / prev;
    if (!(piv > floor)) return false;
    ld[i] = piv;
    prev = piv;
  }
  le[0] = 0.0;
  for (int i = 0; i < k; ++i) ld[i] = 1.0 / std::sqrt(ld[i]);
  for (int i = 1; i < k; ++i) le[i] = e[i] * ld[i - 1];
  return true;
}

// Solves with the factor (ld: the reciprocals of its diagonal, so that the
// two substitutions multiply instead of dividing).
void solve(int k, const double* ld, const double* le, const double* b, double* x) {
  for (int i = 0; i < k; ++i) x[i] = (b[i] - (i > 0 ? le[i] * x[i - 1] : 0.0)) * ld[i];
  for (int i = k - 1; i >= 0; --i) x[i] = (x[i] - (i + 1 < k ? le[i + 1] * x[i + 1] : 0.0)) * ld[i];
}

double raise(Nrr& s) { return s.ridge == 0.0 ? getnewr(s.k, s.dw.data(), s.rmin) : 4.0 * s.ridge; }

}  // namespace

extern "C" int znlpnrr(NlpProblem* p) {
  const int n = p->n;
  if (p->nlcon != 0 || !hform_usable(p)) return kNlpTechFail7;
  Nrr s{p, n, std::vector<double>(n), std::vector<double>(6 * static_cast<size_t>(n)), std::vector<double>(n),
        std::vector<double>(static_cast<size_t>(n) * (n + 1) / 2 + 1), ActSet(p)};
  const bool cons = p->bounds != 0 || s.as.general();
  double* xold = p->x0;
  const double* T = s.dw.data();
  const double* E = s.dw.data() + n;
  double* LD = s.dw.data() + 4 * static_cast<size_t>(n);
  double* LE = s.dw.data() + 5 * static_cast<size_t>(n);
  bool firststep = true, reported = false;
  double fold = p->f;
  s.rule = std::clamp(p->hescal, 0, 3);
  int& itsince = s.itsince;
  p->nfcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  std::copy(p->x, p->x + n, xold);
  auto restore = [&]() {
    p->f = fold;
    std::copy(xold, xold + n, p->x);
  };
  // Ending with code c: evaluation at the (restored) point, the report.
  // Returns -1 when the report asks for a restart.
  auto finish = [&](int c) -> int {
    if (p->iters != 0.0) {
      if (!eval_f(p)) c = -3;
      else if (gethes(s, true, firststep) < 0) c = -4;
    }
    const int rc = p->termfn(p, c < 0 ? c : 1);
    return rc == kNlpMoved ? -1 : rc;
  };

  for (;;) {  // restart
    p->nactchg = 0;
    s.ridge = 0.0;
    itsince = 0;
    int rc = gethes(s, true, firststep);
    if (rc < 0) return rc;
    fold = p->f;
    if (!reported) {
      reported = true;
      rc = p->termfn(p, 10);
      if (rc == kNlpMoved) continue;
      if (rc != 0) return rc;
    }
    bool restart = false;
    while (!restart) {  // iteration
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      double rlo = 0.0, rhi = missing();
      int ending = 0;  // nonzero: end with this code
      if (s.k == 0) {
        // Every parameter at an active bound: the report ends the run.
        p->iters += 1.0;
        p->iter += 1;
        rc = p->termfn(p, 1);
        if (rc == kNlpMoved) break;
        if (rc != 0) return rc;
        break;
      }
      const int k = s.k;
      for (;;) {       // ridge trials
        if (!factor(k, p->singular, T, E, s.ridge, LD, LE)) {
          rlo = s.ridge;
          s.ridge = raise(s);
          if (s.ridge < kRidgeMax) continue;
          restore();
          if (itsince > 0) restart = true;
          else ending = -5;
          break;
        }
        solve(k, LD, LE, s.gradred.data(), s.work.data());
        trapp(1, k, s.hf.data(), s.work.data(), s.lead.data());
        if (s.rule != 0)
          for (int i = 0; i < k; ++i) s.work[i] /= s.Dr[i];
        s.as.expand(s.work.data(), p->dir);
        // The decrease the quadratic model predicts for the Newton step,
        // -g'd/2 (exact for a quadratic objective without a ridge).
        s.dslope = 0.0;
        for (int i = 0; i < n; ++i) s.dslope -= p->grad[i] * p->dir[i];
        s.dslope *= 0.5;
        p->steplim = 1.0;
        if (cons) {
          // The step is cut at the first bound or constraint it meets.
          double dmax = 0.0;
          for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(p->dir[i]));
          for (int i = 0; i < n; ++i)
            if (std::fabs(p->dir[i]) <= kTol14 * dmax) p->dir[i] = 0.0;
          int block = -1;
          znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
          const double sl = p->steplim;
          if (sl <= 1.491668147e-154 && firststep) {
            // Blocked at once: a restart with the identity Hessian (a
            // steepest-descent step).
            restore();
            firststep = false;
            restart = true;
            break;
          }
          if (sl <= kTol14 && firststep) {
            rlo = s.ridge;
            s.ridge = s.ridge == 0.0 ? getnewr(k, T, s.rmin) : 10.0 * s.ridge;
            if (s.ridge <= kRidgeMax) continue;
            restore();
            firststep = false;
            restart = true;
            break;
          }
          if (sl <= kDblMin) {
            restore();
            ending = -5;
            break;
          }
          s.dslope *= 2.0 - sl;
          for (int i = 0; i < n; ++i) p->dir[i] *= sl;
        }
        if (calls_spent(p)) {
          restore();
          return end_at_call_limit(p);
        }
        for (int i = 0; i < n; ++i) p->x[i] = xold[i] + p->dir[i];
        if (!eval_f(p)) {
          rlo = s.ridge;
          s.ridge = raise(s);
          if (s.ridge < kRidgeMax) continue;
          restore();
          if (itsince > 0) restart = true;
          else ending = -3;
          break;
        }
        double dF = fold - p->f;
        p->fexpdec = dF;
        if (dF < -kDblMin) {
          rlo = std::max(rlo, s.ridge);
          s.ridge = raise(s);
          if (s.ridge < kRidgeMax) continue;
          restore();
          if (itsince > 0) {
            restart = true;
            break;
          }
          dF = 0.0;
        }
        const double tolf = std::fabs(p->f) > kTol14 ? kTol14 * std::fabs(p->f) : kTol14;
        if (std::fabs(dF) <= tolf) {
          p->evalkind = 2;
          if (p->gradfn(p) != 0 || p->evalfail != 0.0) {
            ending = -4;
            break;
          }
          double sl = 0.0;
          for (int i = 0; i < n; ++i) sl += p->dir[i] * p->grad[i];
          if (sl < -0.5 * s.dslope) {
            rhi = s.ridge;
            if (rlo >= 0.999999 * rhi) {
              ending = -5;
              break;
            }
            s.ridge = rlo + (rhi - rlo) * (rlo == 0.0 ? 0.1 : 0.5);
            continue;
          }
          if (sl > 0.5 * s.dslope) {
            rlo = s.ridge;
            if (is_missing(rhi)) {
              s.ridge = rlo == 0.0 ? getnewr(k, T, s.rmin) : 4.0 * rlo;
              if (!(s.ridge < kRidgeMax)) {
                ending = -5;
                break;
              }
            } else {
              if (rlo >= 0.999999 * rhi) {
                ending = -5;
                break;
              }
              s.ridge = rlo + 0.5 * (rhi - rlo);
            }
            continue;
          }
          if (!eval_f(p)) {
            ending = -3;
            break;
          }
        }
        // Accept.
        s.rho = (dF < kTol14 || s.dslope <= kDblMin) ? 1.0 : dF / s.dslope;
        firststep = true;
        p->iters += 1.0;
        p->iter += 1;
        ++itsince;
        rc = gethes(s, false, true);
        if (rc < 0 || p->evalfail != 0.0) {
          rlo = s.ridge;
          s.ridge = raise(s);
          if (s.ridge < kRidgeMax) {
            // A new trial from xold: the objective there is still fold.
            continue;
          }
          restore();
          if (itsince > 1) restart = true;
          else ending = -4;
          break;
        }
        break;
      }
      if (restart) break;
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) {
          restart = true;
          break;
        }
        return r;
      }
      // The iteration's measures for the termination test.
      double step = 0.0;
      for (int i = 0; i < n; ++i) step += (p->x[i] - xold[i]) * (p->x[i] - xold[i]);
      p->prevstep = std::sqrt(step);
      p->tstate1 = s.dslope;
      p->tstate2 = s.ridge;
      p->tstate3 = s.rho;
      // The history's Ridge and Rho columns.
      p->ridge = s.ridge;
      p->rho = s.rho;
      rc = p->termfn(p, 1);
      if (p->nactchg != 0) s.ridge = 0.0;
      if (s.ridge > 0.0) {
        s.ridge *= 0.5;
        if (s.rho >= 1.0) s.ridge *= s.rho < 2.0 ? 0.5 : 0.25;
        else if (s.rho < 0.1) s.ridge *= 4.0;
        if (s.ridge < s.rmin) {
          s.ridge = 0.0;
          if (s.rmin > 2.225073858507202e-306) s.rmin *= 0.1;
        }
      }
      if (rc == kNlpMoved) {
        restart = true;
        break;
      }
      if (rc != 0) return rc;
    }
  }
}
