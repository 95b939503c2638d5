// The trust-region technique (TRUREG): in every iteration the step that
// minimises the quadratic model within the radius (the shift iteration of
// More and Sorensen on (H + alpha I) s = -g, with Gerschgorin bounds on the
// shift and the completion along a near-singular direction in the hard
// case). The step assessment judges each trial step by its achieved over
// predicted decrease: it shrinks the radius and tries again, or doubles it
// while the model keeps predicting well (going back to the last good step
// when the larger one does worse), or accepts, the next radius then set by
// the decrease or by how well the model predicted the new gradient; it also
// tests x-, relative-function, singular and false convergence. Within one
// iteration the step routine keeps its shift bounds and Newton-step data
// from radius to radius. Bounds and linear constraints are kept through the
// active set (znlpact.h): the step is cut at the first one it meets. With
// HESCAL the model is taken in variables scaled by the Hessian diagonal.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlpchol.h"
#include "nlp/znlphform.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

inline size_t dg(int i) { return static_cast<size_t>(i) * (i + 3) / 2; }
inline size_t el(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

double norm(const double* v, int k) {
  double s = 0.0;
  for (int i = 0; i < k; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Cholesky factor of the packed matrix A + alpha I into L: 0, or the
// one-based index of the first pivot at most tol (its value in *t).
// Lc gets the columns of L as well; first is A's profile.
int chol(int k, const double* A, double alpha, double tol, double* L, double* Lc, const int* first, double* t) {
  return znlpchf(k, A, alpha, L, Lc, first, tol, t);
}

#define VABS(v) ((v4d)((v4i)(v) & kAbsMask))
constexpr v4i kAbsMask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL};

// Estimate of the smallest singular value of L and a unit vector z with
// L L' z about sigma^2 z (the condition-estimator pass with look-ahead).
// The forward pass runs down the columns Lc of L and forms the two sums
// of the look-ahead in four partial sums each (combined as
// (s0 + s2) + (s1 + s3), then the remaining terms in order). colend is
// L's profile (znlpcpf): below row colend[i] - 1 column i and the part of z
// not yet reached are zeros (+0: z starts at +0, and a sum of two numbers
// is -0 only when both are), so the pass stops there, the terms it leaves
// out being +0 and adding nothing (while wk and wm are finite).
__attribute__((target_clones("avx2", "default"))) double ssves(int k, const double* L, const double* Lc,
                                                                const int* first, const int* colend, double* z) {
  std::fill(z, z + k, 0.0);
  if (L[0] == 0.0) {
    z[0] = 1.0;
    return 0.0;
  }
  double e = 1.0;
  bool plus0 = true;  // no scale 0 has made a zero of z -0
  for (int i = 0; i < k; ++i) {
    e = z[i] > 0.0 ? -std::fabs(e) : std::fabs(e);
    const double lkk = L[dg(i)];
    if (std::fabs(e - z[i]) > std::fabs(lkk)) {
      const double s = std::min(std::fabs(lkk) / std::fabs(e - z[i]), 0.01);
      for (int j = 0; j < k; ++j) z[j] *= s;
      e *= s;
      if (!(s > 0.0)) plus0 = false;
    }
    double s1 = std::fabs(e - z[i]), s2 = std::fabs(e + z[i]);
    double wk = lkk != 0.0 ? (e - z[i]) / lkk : 1.0, wm = lkk != 0.0 ? (-e - z[i]) / lkk : 1.0;
    double* zt = z + i + 1;
    const double* col = Lc + static_cast<size_t>(i) * k - static_cast<size_t>(i) * (i - 1) / 2 + 1;  // l_(i+1..k-1, i)
    const v4d wkv = {wk, wk, wk, wk}, wmv = {wm, wm, wm, wm};
    v4d a1 = {0, 0, 0, 0}, a2 = {0, 0, 0, 0};
    // Rows reached: the whole column, or those up to the profile's end
    // rounded up to the group of four (the order of the sums kept).
    int m = k - i - 1;
    if (plus0 && std::isfinite(wk) && std::isfinite(wm)) m = std::min(m, (colend[i] - i - 1 + 3) & ~3);
    int j = 0;
    for (; j + 4 <= m; j += 4) {
      v4d zv, cv;
      LOAD4(zv, zt + j), LOAD4(cv, col + j);
      a2 += VABS(zv + wmv * cv);
      zv += wkv * cv;
      STORE4(zt + j, zv);
      a1 += VABS(zv);
    }
    s1 += (a1[0] + a1[2]) + (a1[1] + a1[3]);
    s2 += (a2[0] + a2[2]) + (a2[1] + a2[3]);
    for (; j < m; ++j) {
      s2 += std::fabs(zt[j] + wm * col[j]);
      zt[j] += wk * col[j];
      s1 += std::fabs(zt[j]);
    }
    if (s1 < s2) {
      const double dw = wm - wk;
      for (j = 0; j < m; ++j) zt[j] += dw * col[j];
      wk = wm;
    }
    z[i] = wk;
  }
  double ynorm = norm(z, k);
  for (int i = k - 1; i >= 0; --i) {
    const double lkk = L[dg(i)];
    if (std::fabs(z[i]) > std::fabs(lkk)) {
      const double s = std::min(std::fabs(lkk) / std::fabs(z[i]), 0.01);
      for (int j = 0; j < k; ++j) z[j] *= s;
      ynorm *= s;
    }
    z[i] = std::fabs(lkk) < kDblMin ? 1.0 : z[i] / lkk;
    const double zi = z[i];
    const double* ri = L + el(i, 0);
    for (int j = first[i]; j < i; ++j) z[j] -= zi * ri[j];
  }
  const double zn = norm(z, k);
  if (zn <= kDblMin) return 0.0;
  for (int j = 0; j < k; ++j) z[j] /= zn;
  return ynorm / zn;
}

// The largest |h_ij| of the packed symmetric H of order k, over each row's
// profile (first[i] .. i; the zeros left of it change nothing, the maximum
// starting at 0; nor does the order in which it is taken).
__attribute__((target_clones("avx2", "default"))) double absmax(int k, const double* H, const int* first) {
  v4d m = {0, 0, 0, 0};
  double r = 0.0;
  for (int i = 0; i < k; ++i) {
    const double* a = H + el(i, 0);
    int j = first[i];
    for (; j + 4 <= i + 1; j += 4) {
      v4d x;
      LOAD4(x, a + j);
      x = VABS(x);
      m = m < x ? x : m;
    }
    for (; j <= i; ++j) r = std::max(r, std::fabs(a[j]));
  }
  for (int q = 0; q < 4; ++q) r = std::max(r, m[q]);
  return r;
}

// rs_i = sum of |h_ij| over j != i for the packed symmetric H, each sum in
// the order of the plain row-by-row pass (row i's own elements left of the
// diagonal, then the rows below in order): four rows at a time, their
// sums as four running sums, the columns' share added row after row.
// The zeros left of each row's profile (first) add nothing to sums of
// magnitudes and are passed over.
__attribute__((target_clones("avx2", "default"))) void rowsums(int k, const double* H, const int* first, double* rs) {
  int i = 0;
  for (; i + 4 <= k; i += 4) {
    const double *r0 = H + el(i, 0), *r1 = H + el(i + 1, 0), *r2 = H + el(i + 2, 0), *r3 = H + el(i + 3, 0);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const int lead = std::min({first[i], first[i + 1], first[i + 2], first[i + 3]});
    for (int j = lead; j < i; ++j)
      s0 += std::fabs(r0[j]), s1 += std::fabs(r1[j]), s2 += std::fabs(r2[j]), s3 += std::fabs(r3[j]);
    s1 += std::fabs(r1[i]);
    s2 += std::fabs(r2[i]), s2 += std::fabs(r2[i + 1]);
    s3 += std::fabs(r3[i]), s3 += std::fabs(r3[i + 1]), s3 += std::fabs(r3[i + 2]);
    rs[i] = s0, rs[i + 1] = s1, rs[i + 2] = s2, rs[i + 3] = s3;
    for (int q = 0; q < 4; ++q) {
      const double* r = H + el(i + q, 0);
      const int len = i + q;  // the row's elements left of its diagonal
      int j = std::min(first[i + q], len);
      for (; j + 4 <= len; j += 4) {
        v4d x, y;
        LOAD4(x, r + j), LOAD4(y, rs + j);
        y += VABS(x);
        STORE4(rs + j, y);
      }
      for (; j < len; ++j) rs[j] += std::fabs(r[j]);
    }
  }
  for (; i < k; ++i) {
    const double* r = H + el(i, 0);
    double s = 0.0;
    for (int j = first[i]; j < i; ++j) {
      const double a = std::fabs(r[j]);
      s += a;
      rs[j] += a;
    }
    rs[i] = s;
  }
}

// State of one run, shared by the step routine, the step assessment and
// the iteration loop.
struct TrustState {
  // Step assessment.
  int code = 0;        // in: code of the last step; out: the decision (see assess)
  int savedcode = 0;   // saved decision code
  int convcode = 0;    // 0, or the convergence code less 4
  int restore = 0;     // 1 x := xold; 2 save the step; 3 take the saved step back
  int goodcall = 0;    // nfcall at the last good evaluation
  int model = 1, goodmodel = 1;  // model in use and that of the last good step
  int radchg = 0;      // radius increases (negative: decreases) in this iteration
  int stage = 0, stagelim = 1;
  double fgood = 0.0;  // objective at the last good trial point
  double relchg = 0.0; // relative change of x of the trial step
  double radfactor = 1.0;
  double shrinkfac = 0.5, growfac = 2.0;
  double singrad = 1.0;         // radius of the singular-convergence test step
  double rftol = 0.0, sgtol = 0.0, xtol = 1.053671212772351e-12;
  double newtlen = 0.0;         // Newton step length (< 0: H not positive definite)
  double steplen = 0.0, steplensav = 0.0;
  double gstep = 0.0, gstepsav = 0.0;  // g's of the trial step, saved value
  double newtdecr = 0.0;        // decrease predicted for the Newton step
  double predsav = 0.0;         // predicted decrease of the last good step
  double gnorm = 0.0;           // norm of the reduced gradient
  // Step routine memory between the calls of one iteration.
  double hmax = 0.0, emin = 0.0, emax = 0.0, alowsav = 0.0, aupsav = 0.0;
  double dstsav2 = 0.0, phipin = 0.0, radprev = 0.0;
  bool bounds = false;          // emin / emax computed for this iteration
  // Work space of the step routine, kept between calls: the factor L, of
  // H + lalpha I when lvalid (H being this iteration's), and w, z.
  std::vector<double> L, Lc, w, z;
  std::vector<int> first, colend;  // the profile of this iteration's H (znlpcpf), which L keeps
  bool profvalid = false;          // first and colend are those of the H in use
  double lalpha = 0.0, ltol = 0.0;
  bool lvalid = false;
};

// The locally constrained step: minimises -b's + 0.5 s'Hs subject to
// |s| <= r (r = radius). kc: -1 for the first call of an iteration, then
// the number of shifted factorizations made so far; a later call with
// another radius reuses the shift bounds and the Newton step data. x gets
// the step; lambda (the shift, negative when the step was completed along
// a near-singular direction), tstate1 (the predicted decrease) and hessmod
// are set in the record.
void gqtstp(TrustState& ts, NlpProblem* p, int k, const double* H, const double* b, int& kc, double* x) {
  const double r = p->radius;
  const size_t nk = static_cast<size_t>(k) * (k + 1) / 2;
  std::vector<double>&L = ts.L, &Lc = ts.Lc, &w = ts.w, &z = ts.z;
  if (L.size() < nk + 1) L.resize(nk + 1), Lc.resize(nk + 1);
  if (ts.first.size() < static_cast<size_t>(k)) ts.first.resize(k), ts.colend.resize(k);
  if (kc < 0 || !ts.profvalid) {
    znlpcpf(k, H, ts.first.data(), ts.colend.data());
    ts.profvalid = true;
    ts.lvalid = false;
  }
  // v := L^-1 v; v := L'^-1 v over the leading q rows.
  auto lsolve = [&](double* v) { znlpcfs(k, k, Lc.data(), ts.colend.data(), v); };
  auto ltsolve = [&](int q, const double* F, double* v) { znlpcbs(q, F, ts.first.data(), v); };
  if (w.size() < static_cast<size_t>(k) + 1) w.resize(k + 1), z.resize(k + 1);
  if (kc < 0) ts.lvalid = false;
  const double phimax = 0.1 * r, phimin = -0.1 * r;
  const double cpsi = 0.2 / (44.4 * r * r);
  const double dgx = 50.0 * kEps;
  auto tol = [&](double a) {
    const double t = std::min(1.0, a + ts.hmax) * p->singular;
    return t > 2.2250738585072018e-304 ? t : 2.2250738585072018e-304;
  };
  double alpha = 0.0, alow = 0.0, aup = -1.0, dst = 0.0, phi = 0.0, oldphi = 0.0, gtsta = 0.0, t = 0.0;
  // The factor of H + a I with the tolerance tl; a factor still held from
  // an earlier call of this iteration at the same shift is used as it is.
  auto factor = [&](double a, double tl) {
    if (ts.lvalid && a == ts.lalpha && tl == ts.ltol) return 0;
    const int q = chol(k, H, a, tl, L.data(), Lc.data(), ts.first.data(), &t);
    ts.lvalid = q == 0;  // a failed factor is changed below (its pivot set to 1)
    ts.lalpha = a;
    ts.ltol = tl;
    return q;
  };
  int kalim = 50, kamin = 0;
  bool hpd = false, newton = false;

  // Not positive definite at the shift a with pivot q failing by t: the
  // lower bound on the shift that makes it positive definite.
  auto indefinite = [&](int q, double a) {
    L[dg(q - 1)] = 1.0;
    std::fill(w.begin(), w.end(), 0.0);
    w[q - 1] = 1.0;
    ltsolve(q, L.data(), w.data());
    const double wn = norm(w.data(), q);
    return a - t / (wn * wn);
  };
  // The step with the current factor: x = (H + a I)^-1 b.
  auto solve = [&]() {
    std::copy(b, b + k, x);
    lsolve(x);
    gtsta = znlpdot(k, x, x);
    ltsolve(k, L.data(), x);
    dst = norm(x, k);
    phi = dst - r;
  };
  // The Newton step when H is positive definite (L its factor); false when
  // the factor is too near singular to try it.
  auto newton_step = [&]() {
    const double sigma = ssves(k, L.data(), Lc.data(), ts.first.data(), ts.colend.data(), z.data());
    if (sigma < 1.0 && ts.gnorm >= kDblMax * sigma * sigma) return false;
    solve();
    ts.newtdecr = 0.5 * gtsta;
    ts.newtlen = dst;
    newton = true;
    return true;
  };
  // Common exit.
  auto finish = [&](double a, double pred, double gstep) {
    ts.dstsav2 = dst;
    ts.steplen = dst;
    ts.gstep = gstep;
    p->lambda = a;
    p->tstate1 = pred;
    ts.alowsav = alow;
    ts.aupsav = aup;
    ts.radprev = r;
  };
  auto accept = [&]() { finish(alpha, 0.5 * (std::fabs(alpha) * dst * dst + gtsta), -gtsta); };
  // Gerschgorin bounds of the eigenvalues of H and from them of the shift.
  auto gerschgorin = [&]() {
    std::vector<double> rs(k, 0.0);
    rowsums(k, H, ts.first.data(), rs.data());
    auto h = [&](int i, int j) { return i >= j ? H[el(i, j)] : H[el(j, i)]; };
    int k1 = 0, k2 = 0;
    for (int i = 1; i < k; ++i) {
      if (h(i, i) - rs[i] < h(k1, k1) - rs[k1]) k1 = i;
      if (h(i, i) + rs[i] > h(k2, k2) + rs[k2]) k2 = i;
    }
    double tmin = 0.0, tmax = 0.0;
    const double akk = h(k1, k1), sk = rs[k1], bkk = h(k2, k2), sk2 = rs[k2];
    for (int i = 0; i < k; ++i) {
      if (i != k1) {
        const double a = std::fabs(h(k1, i));
        const double u = 0.5 * (akk - h(i, i) + rs[i] - a);
        tmin = std::max(tmin, u + std::sqrt(u * u + sk * a));
      }
      if (i != k2) {
        const double a = std::fabs(h(k2, i));
        const double u = 0.5 * (h(i, i) + rs[i] - a - bkk);
        tmax = std::max(tmax, u + std::sqrt(u * u + sk2 * a));
      }
    }
    ts.emin = akk - tmin;
    ts.emax = bkk + tmax;
    ts.bounds = true;
  };
  auto upper = [&]() {
    aup = ts.gnorm / r - ts.emin;
    if (ts.gnorm == 0.0) aup = aup + 0.001 + 0.001 * aup;
    if (aup <= 0.0) aup = 0.001;
  };

  if (kc < 0) {
    // Fresh start of an iteration.
    kc = 0;
    ts.gnorm = norm(b, k);
    ts.newtdecr = 0.0;
    ts.newtlen = 0.0;
    ts.bounds = false;
    kamin = ts.gnorm != 0.0 ? 3 : 0;
    ts.hmax = absmax(k, H, ts.first.data());
  } else {
    kalim = kc + 50;
    kamin = ts.gnorm != 0.0 ? 3 : 0;
  }
  const bool fresh = kc == 0 && !ts.bounds;
  if (!fresh && ts.newtlen > 0.0 && ts.newtlen - r <= phimax) {
    // The Newton step of this iteration fits the new radius.
    ++kc;
    factor(0.0, tol(0.0));
    solve();
    alpha = 0.0;
    alow = 0.0;
    aup = -1.0;
    accept();
    return;
  }
  if (fresh || !ts.bounds) {
    // Shift 0.
    const int q = factor(0.0, tol(0.0));
    if (fresh) p->hessmod = q != 0 ? 1 : 0;
    if (q > 0) {
      alow = indefinite(q, 0.0);
      ts.newtlen = -alow;
    } else {
      hpd = true;
      alow = 0.0;
      if (newton_step() && phi <= phimax) {
        alpha = 0.0;
        accept();
        return;
      }
    }
    // Bounds from Gerschgorin's theorem.
    gerschgorin();
    upper();
    alow = std::max(alow, ts.gnorm / r - ts.emax);
    alpha = std::fabs(p->lambda) * (ts.radprev > 0.0 ? ts.radprev / r : 0.0);
    if (hpd && newton) {
      std::copy(x, x + k, w.begin());
      lsolve(w.data());
      const double wn = norm(w.data(), k);
      ts.phipin = dst / (wn * wn);
      alow = std::max(alow, phi * ts.phipin);
    }
  } else {
    // A later call of the iteration: the bounds of the last call, moved by
    // the change of the radius.
    dst = ts.dstsav2;
    alpha = std::fabs(p->lambda);
    phi = dst - r;
    const double tt = ts.gnorm / r;
    upper();
    if (r <= ts.radprev) {
      alow = alpha > 0.0 ? ts.alowsav : 0.0;
      alow = std::max(alow, tt - ts.emax);
    } else {
      if (alpha > 0.0) aup = std::min(aup, ts.aupsav);
      alow = std::max({0.0, -ts.newtlen, tt - ts.emax});
    }
    if (ts.newtlen > 0.0) alow = std::max(alow, (ts.newtlen - r) * ts.phipin);
  }

  // The shift iteration.
  for (;;) {
    ++kc;
    if (alpha < alow || alpha >= aup || alpha <= -ts.newtlen) alpha = aup * std::max(0.001, std::sqrt(alow / aup));
    if (alpha <= 0.0) alpha = 0.5 * aup;
    if (alpha <= 0.0) alpha = aup;
    const int q = factor(alpha, tol(alpha));
    if (q > 0) {
      alow = indefinite(q, alpha);
      ts.newtlen = -alow;
      if (aup - alow <= std::max(kEps, 1e-6 * aup)) aup = 1.0000001 * alow;
      if (kc >= kalim + 50) {
        // No positive definite shift found: give up with the steepest
        // descent step of length r (a guard against an endless loop).
        const double gn = ts.gnorm > 0.0 ? ts.gnorm : 1.0;
        for (int i = 0; i < k; ++i) x[i] = b[i] * r / gn;
        dst = norm(x, k);
        gtsta = znlpdot(k, x, b);
        std::vector<double> hx(k);
        znlpsmv(k, H, x, hx.data());
        finish(alpha, gtsta - 0.5 * znlpdot(k, x, hx.data()), -gtsta);
        return;
      }
      continue;
    }
    solve();
    if ((phimin <= phi && phi <= phimax) || phi == oldphi) {
      accept();
      return;
    }
    oldphi = phi;
    if (phi < 0.0) {
      // Possibly the hard case.
      const double delta = alpha + std::min(0.0, ts.newtlen);
      const double twopsi = alpha * dst * dst + gtsta;
      if (!(kc < kamin && delta >= cpsi * twopsi)) {
        double sigma = ssves(k, L.data(), Lc.data(), ts.first.data(), ts.colend.data(), z.data());
        std::copy(z.begin(), z.begin() + k, w.begin());
        lsolve(w.data());
        const double t1 = norm(w.data(), k);
        for (int i = 0; i < k; ++i) w[i] *= sigma;
        ltsolve(k, L.data(), w.data());
        const double t2 = 1.0 / norm(w.data(), k);
        for (int i = 0; i < k; ++i) w[i] *= t2;
        sigma *= t2;
        const double sw = znlpdot(k, x, w.data());
        const double T = (r + dst) * (r - dst);
        double R = std::sqrt(sw * sw + T);
        if (sw > 0.0) R = -R;
        const double si = T / (R - sw);
        if ((t2 * si) * (t2 * si) <= 0.1 * (dst * dst + alpha * r * r)) {
          // The singular case: complete the step along w to the boundary.
          alpha = -alpha;
          double pred = 0.5 * twopsi;
          const double tt = -si * (alpha * sw + 0.5 * si * (alpha + (t1 * sigma) * (t1 * sigma)));
          if (tt >= (0.1 / 6.0) * twopsi) {
            pred = 0.5 * twopsi + tt;
            dst = r;
            for (int i = 0; i < k; ++i) x[i] -= si * w[i];
          }
          finish(alpha, pred, -znlpdot(k, b, x));
          return;
        }
        if (ts.newtlen <= 0.0) {
          ts.newtlen = std::min(ts.newtlen, t2 * t2 - alpha);
          alow = std::max(alow, -ts.newtlen);
        }
      }
      if (!(delta > dgx * ts.hmax)) {
        accept();
        return;
      }
    }
    {
      if (kc >= kalim) {
        accept();
        return;
      }
      if (phi < 0.0 && alpha < aup) aup = alpha;
      if (kamin == 0) continue;
      std::copy(x, x + k, w.begin());
      lsolve(w.data());
      const double wn = norm(w.data(), k);
      if (wn <= 2.2250738585072017e-300) {
        accept();
        return;
      }
      alpha = alpha + (dst / r) * (phi / wn) * (dst / wn);
      alow = std::max(alow, alpha);
    }
  }
}

// Relative change of x: the largest |x_i - x0_i| / max(|x_i|, |x0_i|, xsize).
double reldx(int n, double xsize, const double* x, const double* x0) {
  double m = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::fabs(x[i] - x0[i]);
    const double den = std::max({std::fabs(x[i]), std::fabs(x0[i]), xsize});
    const double t = den <= kDblMin ? (d > kDblMin ? kDblMax : 0.0) : d / den;
    if (t > m) m = t;
  }
  return m;
}

// Judges the trial step (f at the trial point in p->f, fold the objective
// at the start of the iteration) and decides what happens next:
//   1, 5   recompute the step with the radius radfactor * steplen;
//   2, 3, 4 accept the step (3: the radius factor from the gradient tests);
//   6      recompute the step with the radius singrad, without evaluating it;
//   7      x-convergence; 8 relative function convergence; 9 both;
//   11     singular convergence; 12 false convergence.
// restore tells the caller what to do with x and the step.
int assess(TrustState& s, NlpProblem* p, double fold) {
  double F = p->f;
  const double F0 = fold;
  double decr = 0.0, pred = p->tstate1;
  int nfc = p->nfcall;
  const bool toobig = p->evalfail != 0.0;
  bool switched = false, xvalid = true;
  double rfac = 1.0, etol = 0.0, stol = 0.0;
  int i = 0;
  s.restore = 0;
  switch (s.code) {
    case 3:
    case 4:
      s.stage = 1;
      s.radchg = 0;
      s.fgood = F0;
      if (toobig) {
        s.stage = -1;
        s.savedcode = s.code;
        goto A12;
      }
      goto A5;
    case 5: goto A3;
    case 6:
      s.gstep = s.gstepsav;
      s.steplen = std::fabs(s.steplensav);
      s.code = s.steplensav < 0.0 ? 12 : s.savedcode;
      s.newtdecr = -pred;
      pred = s.predsav;
      s.restore = 3;
      goto A11;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      s.code = s.steplensav < 0.0 ? 12 : s.savedcode;
      goto A9;
    case 12: goto A7b;
    default: break;
  }
A2:
  if (s.code == 1 && s.model == s.goodmodel) {
    s.stage = s.stagelim;
    s.radchg = -1;
    goto A5;
  }
  if (s.code > 2) goto A3;
A2inc:
  s.stage += 1;
A3:
  if (s.stage <= 0) {
    if (toobig) goto A12;
    s.stage = -s.stage;
    switch (s.savedcode) {
      case 1: goto A2;
      case 2: goto A2inc;
      case 5: goto A4;
      default: goto A5;
    }
  }
  if (!toobig) goto A4;
  if (s.radchg > 0) goto A4b;
  s.stage = -s.stage;
  s.savedcode = s.code;
  goto A12;
A4:
  if (F < s.fgood) goto A5;
  if (s.model != s.goodmodel) {
    s.model = s.goodmodel;
    switched = true;
  }
A4b:
  if (s.fgood < F0) {
    s.restore = 1;
    F = s.fgood;
    p->f = F;
    pred = s.predsav;
    s.gstep = s.gstepsav;
    if (!switched && s.steplensav != 0.0) rfac = s.steplen / s.steplensav;
    s.steplen = s.steplensav;
    nfc = s.goodcall;
    xvalid = false;
  }
A5:
  decr = F0 - F;
  if (decr <= 1e-4 * pred && s.radchg <= 0) {
    // No real decrease.
    if (F >= F0) {
      s.goodmodel = s.model;
      s.fgood = F;
      F = F0;
      p->f = F0;
      s.restore = 1;
    } else {
      s.goodcall = nfc;
    }
    s.code = 1;
    if (s.stage >= s.stagelim) {
      s.code = 5;
      s.radchg -= 1;
    }
    goto A7;
  }
  // A6.
  s.goodcall = nfc;
  rfac = 1.0;
  s.steplensav = s.steplen;
  if (decr <= 0.1 * pred) {
    s.code = s.stage >= s.stagelim ? 4 : 2;
    goto A7;
  }
  if (decr < -0.75 * s.gstep || s.radchg < 0 || s.restore == 1) {
    s.radfactor = 1.0;
    s.code = s.savedcode = 3;
    goto A9;
  }
  s.radfactor = 4.0;
  if (decr < (0.5 / s.radfactor - 1.0) * s.gstep)
    s.radfactor = std::max(s.growfac, 0.5 * s.gstep / (s.gstep + decr));
  s.code = 4;
  if (p->lambda == 0.0 || (s.newtlen >= 0.0 && (s.newtlen < 2.0 * s.steplen || s.newtdecr < 1.2 * decr))) {
    s.savedcode = 4;
    goto A9;
  }
  s.code = 5;
  s.radchg += 1;
  goto A8;
A7:
  s.savedcode = s.code;
  etol = s.gstep + decr;
  s.radfactor = etol < s.gstep ? rfac * std::max(0.1, 0.5 * s.gstep / etol) : 0.5 * rfac;
A7b:
  s.code = s.savedcode;
  if (!(F < F0)) {
    s.savedcode = s.code;
    goto A9;
  }
A8:
  // The good values of this step.
  s.fgood = F;
  s.goodmodel = s.model;
  if (s.restore != 1) s.restore = 2;
  s.steplensav = s.steplen;
  s.goodcall = nfc;
  s.predsav = pred;
  s.gstepsav = s.gstep;
  s.savedcode = s.code;
A9:
  // Convergence tests.
  if (s.restore == 1 && s.fgood < F0) s.restore = 3;
  if (0.5 * decr > pred) goto done;
  etol = s.rftol * std::fabs(F0);
  stol = s.sgtol * std::fabs(F0);
  if (s.steplen > s.singrad && pred <= stol) s.code = 11;
  if (s.newtlen >= 0.0) {
    i = ((s.newtdecr > 0.0 && s.newtdecr <= etol) || (s.newtdecr == 0.0 && pred == 0.0)) ? 2 : 0;
    if (p->lambda == 0.0 && s.relchg <= s.xtol && xvalid) i += 1;
    if (i > 0) s.code = i + 6;
  }
  // A10: the singular-convergence test step.
  if (!(s.code <= 5 || s.code == 12)) goto done;
  if (s.steplen > s.singrad) {
    if (0.5 * s.steplen <= s.singrad) goto done;
    const double t = s.singrad / s.steplen;
    if (t * (2.0 - t) * pred > stol) goto done;
  } else {
    if (pred >= stol) goto done;
    if (s.newtlen > 0.0 && 0.5 * s.newtlen <= s.singrad) goto done;
  }
  if (s.newtdecr < 0.0) goto A11;
  s.gstepsav = s.gstep;
  s.steplensav = s.code == 12 ? -s.steplen : s.steplen;
  s.predsav = pred;
  s.restore = s.restore == 3 ? 0 : 2;
  s.code = 6;
  goto done;
A11:
  if (-s.newtdecr <= s.sgtol * std::fabs(F0)) s.code = 11;
  goto done;
A12:
  s.radfactor = s.shrinkfac;
  s.radchg -= 1;
  s.code = 5;
  s.restore = 1;
done:
  p->fexpdec = decr;
  p->tstate1 = pred;
  return s.code;
}

}  // namespace

extern "C" int znlptre(NlpProblem* p) {
  if (p->nlcon != 0 || !hform_usable(p)) return kNlpTechFail7;
  const int n = p->n;
  ActSet as(p);
  const bool cons = p->bounds != 0 || as.general();
  double* xold = p->x0;
  std::vector<double> hf(static_cast<size_t>(n) * (n + 1) / 2 + 1), b(n + 1), sf(n + 1);
  std::vector<double> saved(n + 1), gpred(n + 1), w(n + 1), hp;  // hp: a packed copy of a diagonal or sparse H
  double savedsn = 0.0;
  p->nrestart = 0;
  p->nhcall = 0;
  p->nfcall = 0;
  p->tstate1 = 0.0;
  p->lambda = 0.0;
  p->iters = 0.0;
  p->iter = 0;
  std::copy(p->x, p->x + n, xold);
  bool started = false, withhess = true;
  double fold = p->f;
  int k = 0, itsince = 0;
  TrustState ts;
  // Scaling of the parameters (HESCAL): 0 none; 1 a scale never shrinks,
  // 2 shrinks to no less than 0.6 of its value, 3 follows the Hessian.
  const int colscale = std::clamp(p->hescal, 0, 3);
  std::vector<double> D(n + 1, 1.0), Dr(n + 1, 1.0), hd(n + 1, 0.0);
  // Reduced gradient (negated) and Hessian at x after the evaluations.
  auto reduce = [&]() {
    k = as.reduced(hform_packed(p, hp), hf.data(), b.data());
    for (int i = 0; i < k; ++i) b[i] = -b[i];
  };
  auto gethes = [&](bool start) -> int {
    // The step routine's factor and profile belong to the H being replaced.
    ts.lvalid = false;
    ts.profvalid = false;
    const double f0 = p->f;
    if (const int rc = eval_fgh(p, start, withhess); rc < 0) return rc;
    if (!withhess) hform_identity(p);
    else if (colscale != 0 && hform_differences(p)) hform_clean(p, start ? p->f : f0, 1e-6);
    if (cons) as.follow(start);
    reduce();
    double rel = 0.0;
    for (int i = 0; i < k; ++i) {
      const double q = std::fabs(p->f) * std::fabs(hf[dg(i)]);
      const double g = std::fabs(b[i]);
      rel = std::max(rel, q > kTiny ? g / std::sqrt(q) : (g > 0.0 ? kDblMax : 0.0));
    }
    p->relgrad = k == 0 ? 0.0 : rel;
    if (k == 0) p->gmax = 0.0;
    if (start) {
      double s = 0.0;
      for (int i = 0; i < k; ++i) s += std::fabs(hf[dg(i)]) * b[i] * b[i];
      p->radius = p->lsq != 0 ? std::max(1.0, std::sqrt(s)) : 1.0;
    }
    if (colscale != 0 && k > 0) {
      // The scale D from the Hessian diagonal (over the n parameters, or
      // over the null space of the active linear constraints), then the
      // model in the scaled variables D s: b / D and D^-1 H D^-1.
      const bool lin = as.general();
      const double* H = hform_packed(p, hp);
      const int m = lin ? k : n;
      for (int i = 0; i < m; ++i) hd[i] = lin ? hf[dg(i)] : H[dg(i)];
      hform_scale(p->hessmod != 0, colscale, itsince == 0 || (lin && p->nactchg != 0), m, hd.data(), D.data());
      if (lin) std::copy(D.begin(), D.begin() + k, Dr.begin());
      else act_reduce_vec(p, D.data(), Dr.data());
      for (int i = 0; i < k; ++i) {
        b[i] /= Dr[i];
        for (int j = 0; j <= i; ++j) hf[el(i, j)] /= Dr[i] * Dr[j];
      }
    }
    return 0;
  };
  // The end with code rc: the final evaluations and the report; -1 asks
  // for a restart.
  auto finish = [&](int rc) -> int {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) rc = -3;
      else if (gethes(true) != 0) rc = -4;
    }
    const int r = p->termfn(p, rc < 0 ? rc : 1);
    return r == kNlpMoved ? -1 : r;
  };
  auto restore_x = [&]() {
    p->f = fold;
    std::copy(xold, xold + n, p->x);
  };
  auto new_radius = [&](double len, double rmax) {
    const double floor = p->radius > 1.491668147e-148 ? 1.4916681469999999e-151 : 0.0;
    return std::min(std::max({len * ts.radfactor, 1e-4 * p->radius, floor}), rmax);
  };

  for (;;) {  // restart
    ts.stagelim = 1;
    ts.model = 1;
    ts.radchg = 0;
    ts.singrad = 1.0;
    ts.shrinkfac = 0.5;
    ts.growfac = 2.0;
    ts.rftol = ts.sgtol = 1e-4 * std::max(1e-10, std::pow(kEps, 2.0 / 3.0));
    ts.xtol = 1.053671212772351e-12;
    ts.convcode = 0;
    itsince = 0;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    if (const int rc = gethes(true); rc < 0 || p->evalfail != 0.0) {
      const int r = finish(rc < 0 ? rc : 0);
      if (r == -1) continue;
      return r;
    }
    if (p->iters == 0.0) p->radius *= p->instep > 0.0 ? p->instep : 1.0;
    if (!started) {
      started = true;
      const int r = p->termfn(p, 10);
      if (r == kNlpMoved) continue;
      if (r != 0) return r;
    }
    bool restart = false;
    while (!restart) {  // iteration
      fold = p->f;
      p->fdrv = fold;
      std::copy(p->x, p->x + n, xold);
      if (k == 0) {
        // Every parameter at an active bound: only the report remains.
        p->iters += 1.0;
        p->iter += 1;
        const int r = p->termfn(p, 1);
        if (r == kNlpMoved) break;
        if (r != 0) return r;
        break;
      }
      ts.code = 4;
      int kc = -1;
      const double r0 = p->radius;
      double rmax = kDblMax;
      int ending = 0;
      double dsn = 0.0, pred_taken = 0.0;
      bool accepted = false;
      // Shrink path after a failed evaluation: a tenth of the radius.
      auto shrink = [&]() -> bool {
        restore_x();
        p->radius *= 0.1;
        rmax = p->radius;
        if (p->radius > kEps * r0) return true;
        if (itsince > 0) restart = true;
        else ending = -1;
        return false;
      };
      for (;;) {  // trial steps of the iteration
        if (r0 < 1.491668147e-154) return kNlpStepFailed;
        gqtstp(ts, p, k, hf.data(), b.data(), kc, sf.data());
        if (colscale != 0) {
          for (int i = 0; i < k; ++i) w[i] = sf[i] / Dr[i];
          as.expand(w.data(), p->dir);
        } else {
          as.expand(sf.data(), p->dir);
        }
        dsn = ts.steplen;
        p->steplim = 1.0;
        if (cons) {
          // The step stops at the first bound or constraint it meets.
          double dmax = 0.0;
          for (int i = 0; i < n; ++i) dmax = std::max(dmax, std::fabs(p->dir[i]));
          for (int i = 0; i < n; ++i)
            if (std::fabs(p->dir[i]) <= 1.110223024625157e-14 * dmax) p->dir[i] = 0.0;
          int block = -1;
          znlpstl(p, 0, 0, 0, xold, p->dir, &block, nullptr);
          const double cut = p->steplim;
          if (cut <= 1.110223024625157e-14 && withhess) {
            p->radius *= 0.1;
            rmax = p->radius;
            if (p->radius > kEps * r0) continue;
            restore_x();
            withhess = false;
            restart = true;
            break;
          }
          if (cut <= kDblMin) return kNlpStepFailed;
          if (cut < 1.0) {
            // The model's decrease and slope of the shortened step.
            dsn *= cut;
            for (int i = 0; i < k; ++i) sf[i] *= cut;
            for (int i = 0; i < n; ++i) p->dir[i] *= cut;
            ts.steplen *= cut;
            znlpsmv(k, hf.data(), sf.data(), w.data());
            ts.gstep = -znlpdot(k, sf.data(), b.data());
            p->tstate1 = -ts.gstep - 0.5 * znlpdot(k, sf.data(), w.data());
          }
        }
        bool moves = false;
        for (int i = 0; i < n; ++i)
          if (std::fabs((xold[i] + p->dir[i]) - xold[i]) > 1.232595164407832e-32) moves = true;
        if (!moves) {
          // No component of x changes: x-convergence.
          p->f = fold;
          ts.code = 7;
        } else {
          const bool skip = ts.code == 6 || ts.steplen <= 0.0 ||
                            (ts.code == 5 && ts.radfactor > 1.0 && p->tstate1 <= 1.2 * p->fexpdec);
          if (!skip) {
            if (calls_spent(p)) {
              restore_x();
              return end_at_call_limit(p);
            }
            for (int i = 0; i < n; ++i) p->x[i] = xold[i] + p->dir[i];
            p->evalkind = 1;
            if (p->objfn(p) != 0 || p->evalfail > 0.0) {
              if (shrink()) continue;
              break;
            }
          }
          p->prevstep = ts.relchg = reldx(n, p->xsize, p->x, xold);
          assess(ts, p, fold);
          if (ts.restore == 1) {
            std::copy(xold, xold + n, p->x);
          } else if (ts.restore == 2) {
            std::copy(p->dir, p->dir + n, saved.begin());
            savedsn = dsn;
          } else if (ts.restore == 3) {
            std::copy(saved.begin(), saved.begin() + n, p->dir);
            dsn = savedsn;
            for (int i = 0; i < n; ++i) p->x[i] = xold[i] + p->dir[i];
            p->prevstep = ts.relchg = reldx(n, p->xsize, p->x, xold);
          }
          if (ts.code == 1 || ts.code == 5) {
            p->radius = new_radius(ts.steplen, rmax);
            continue;
          }
          if (ts.code == 6) {
            p->radius = ts.singrad;
            continue;
          }
        }
        if (ts.code > 6) {
          ts.convcode = ts.code - 4;
          if (p->f >= fold) {
            const int r = p->termfn(p, -5);
            if (r == kNlpMoved) {
              restart = true;
              break;
            }
            return r;
          }
        }
        // The step is accepted.
        pred_taken = p->tstate1;
        if (ts.code == 3) {
          // The gradient the model predicts at the new point.
          znlpsmv(n, hform_packed(p, hp), p->dir, gpred.data());
          for (int i = 0; i < n; ++i) gpred[i] += p->grad[i];
        }
        p->nactchg = 0;
        if (p->nfcall != ts.goodcall) {
          // x is not the point last evaluated.
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail > 0.0) {
            if (shrink()) continue;
            break;
          }
        }
        withhess = true;
        p->iters += 1.0;
        p->iter += 1;
        ++itsince;
        if (const int rc = gethes(false); rc < 0 || p->evalfail != 0.0) {
          restore_x();
          p->radius *= 0.1;
          rmax = p->radius;
          if (p->radius > kEps * r0) continue;
          if (itsince > 1) restart = true;
          else ending = -4;
          break;
        }
        accepted = true;
        break;
      }
      if (restart) break;
      if (ending != 0) {
        const int r = finish(ending);
        if (r == -1) break;
        return r;
      }
      if (!accepted) break;
      p->tstate2 = p->lambda;
      trust_summary(p, decrease_ratio(fold - p->f, pred_taken));
      int r = p->termfn(p, 1);
      if (r == kNlpMoved) break;
      if (r == 0 && ts.convcode != 0) {
        r = p->termfn(p, -5);
        if (r == kNlpMoved) break;
      }
      if (r != 0) return r;
      if (ts.code == 3) {
        // Gradient tests: the model predicted the new gradient well, or the
        // slope along the step fell far enough.
        for (int i = 0; i < n; ++i) gpred[i] -= p->grad[i];
        as.reduce_vec(gpred.data(), w.data());
        if (colscale != 0)
          for (int i = 0; i < k; ++i) w[i] /= Dr[i];
        if (norm(w.data(), k) <= 0.5 * ts.gnorm) ts.radfactor = ts.growfac;
        if (znlpdot(n, p->grad, p->dir) < 0.75 * ts.gstep) ts.radfactor = ts.growfac;
      }
      p->radius = new_radius(dsn, rmax);
    }
  }
}
