// The double-dogleg technique (DBLDOG): a trust region around a quadratic
// model whose Hessian approximation B = L L' is kept as its Cholesky factor
// and corrected by BFGS (or, with UPDATE=DFP, DFP) after every accepted
// step. Each trial step combines the Newton step -B^-1 g with the scaled
// steepest-descent step and is cut to the trust radius; the assessment
// decides whether to accept it, retry with another radius, go back to the
// best trial of the iteration, or report convergence.
//
// Vectors of the model live in the free subspace of the active set (the
// reduced coordinates of nlp::ActSet); D is the scale of that subspace.
// When the active set changes the factor starts again from the first
// matrix.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "nlp/nlpint.h"
#include "nlp/znlpact.h"
#include "nlp/znlphform.h"
#include "nlp/znlpqnu.h"
#include "nlp/znlpt.h"
#include "nlp/znlpvec.h"

using namespace nlp;

namespace {

constexpr double kRidgeCap = 1073741824.0;

inline size_t at(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + j; }

double norm(int m, const double* v) {
  double s = 0.0;
  for (int i = 0; i < m; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Relative change of x against x0: the largest |x - x0| / max(|x|, |x0|,
// xsize).
double reldx(int n, double xsize, const double* x, const double* x0) {
  double r = 0.0;
  for (int i = 0; i < n; ++i) {
    const double num = std::fabs(x[i] - x0[i]);
    const double den = std::max({std::fabs(x[i]), std::fabs(x0[i]), xsize});
    const double q = den > kDblMin ? num / den : (num > kDblMin ? kDblMax : 0.0);
    r = std::max(r, q);
  }
  return r;
}

// v = L'^-1 v by back substitution with the reciprocals dinv of the
// diagonal (rows from the last up: v_j = v_j dinv_j, then row j's multiple
// taken off the elements before it), and out = L' u (row j adds L_ji u_j
// to out_i, i <= j), in one walk over the rows of the packed L. Rows are
// taken four at a time: their own triangle first, then their four
// multiples taken off (and added to) each element before the block in row
// order, four elements at a time; the same operations in both clones.
__attribute__((target_clones("avx2", "default"))) void back_solve_ltmul(int m, const double* Lin, const double* dinv,
                                                                        double* vin, const double* uin,
                                                                        double* outv) {
  const double* __restrict L = Lin;
  double* __restrict v = vin;
  const double* __restrict u = uin;
  double* __restrict out = outv;
  for (int i = 0; i < m; ++i) out[i] = 0.0;
  int j = m - 1;
  for (; j >= 3; j -= 4) {
    const double *r0 = L + at(j, 0), *r1 = L + at(j - 1, 0), *r2 = L + at(j - 2, 0), *r3 = L + at(j - 3, 0);
    const double u0 = u[j], u1 = u[j - 1], u2 = u[j - 2], u3 = u[j - 3];
    const double v0 = v[j] * dinv[j];
    const double v1 = (v[j - 1] - r0[j - 1] * v0) * dinv[j - 1];
    const double v2 = ((v[j - 2] - r0[j - 2] * v0) - r1[j - 2] * v1) * dinv[j - 2];
    const double v3 = (((v[j - 3] - r0[j - 3] * v0) - r1[j - 3] * v1) - r2[j - 3] * v2) * dinv[j - 3];
    v[j] = v0, v[j - 1] = v1, v[j - 2] = v2, v[j - 3] = v3;
    out[j] += r0[j] * u0;
    out[j - 1] = (out[j - 1] + r0[j - 1] * u0) + r1[j - 1] * u1;
    out[j - 2] = ((out[j - 2] + r0[j - 2] * u0) + r1[j - 2] * u1) + r2[j - 2] * u2;
    out[j - 3] = (((out[j - 3] + r0[j - 3] * u0) + r1[j - 3] * u1) + r2[j - 3] * u2) + r3[j - 3] * u3;
    const v4d a0 = {v0, v0, v0, v0}, a1 = {v1, v1, v1, v1}, a2 = {v2, v2, v2, v2}, a3 = {v3, v3, v3, v3};
    const v4d b0 = {u0, u0, u0, u0}, b1 = {u1, u1, u1, u1}, b2 = {u2, u2, u2, u2}, b3 = {u3, u3, u3, u3};
    const int e = j - 3;
    int i = 0;
    for (; i + 4 <= e; i += 4) {
      v4d t0, t1, t2, t3, x, o;
      std::memcpy(&t0, r0 + i, sizeof t0), std::memcpy(&t1, r1 + i, sizeof t1);
      std::memcpy(&t2, r2 + i, sizeof t2), std::memcpy(&t3, r3 + i, sizeof t3);
      std::memcpy(&x, v + i, sizeof x), std::memcpy(&o, out + i, sizeof o);
      x = (((x - t0 * a0) - t1 * a1) - t2 * a2) - t3 * a3;
      o = (((o + t0 * b0) + t1 * b1) + t2 * b2) + t3 * b3;
      std::memcpy(v + i, &x, sizeof x), std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < e; ++i) {
      v[i] = (((v[i] - r0[i] * v0) - r1[i] * v1) - r2[i] * v2) - r3[i] * v3;
      out[i] = (((out[i] + r0[i] * u0) + r1[i] * u1) + r2[i] * u2) + r3[i] * u3;
    }
  }
  for (; j >= 0; --j) {
    const double* row = L + at(j, 0);
    const double vj = v[j] * dinv[j], uj = u[j];
    v[j] = vj;
    for (int i = 0; i < j; ++i) {
      v[i] -= row[i] * vj;
      out[i] += row[i] * uj;
    }
    out[j] += row[j] * uj;
  }
}

// out = L' u: rows from the last up, four at a time, each element before
// the block taking the four rows' terms in row order (as in
// back_solve_ltmul).
__attribute__((target_clones("avx2", "default"))) void upper_mul(int m, const double* Lin, const double* uin,
                                                                 double* outv) {
  const double* __restrict L = Lin;
  const double* __restrict u = uin;
  double* __restrict out = outv;
  for (int i = 0; i < m; ++i) out[i] = 0.0;
  int j = m - 1;
  for (; j >= 3; j -= 4) {
    const double *r0 = L + at(j, 0), *r1 = L + at(j - 1, 0), *r2 = L + at(j - 2, 0), *r3 = L + at(j - 3, 0);
    const double u0 = u[j], u1 = u[j - 1], u2 = u[j - 2], u3 = u[j - 3];
    out[j] += r0[j] * u0;
    out[j - 1] = (out[j - 1] + r0[j - 1] * u0) + r1[j - 1] * u1;
    out[j - 2] = ((out[j - 2] + r0[j - 2] * u0) + r1[j - 2] * u1) + r2[j - 2] * u2;
    out[j - 3] = (((out[j - 3] + r0[j - 3] * u0) + r1[j - 3] * u1) + r2[j - 3] * u2) + r3[j - 3] * u3;
    const v4d b0 = {u0, u0, u0, u0}, b1 = {u1, u1, u1, u1}, b2 = {u2, u2, u2, u2}, b3 = {u3, u3, u3, u3};
    const int e = j - 3;
    int i = 0;
    for (; i + 4 <= e; i += 4) {
      v4d t0, t1, t2, t3, o;
      std::memcpy(&t0, r0 + i, sizeof t0), std::memcpy(&t1, r1 + i, sizeof t1);
      std::memcpy(&t2, r2 + i, sizeof t2), std::memcpy(&t3, r3 + i, sizeof t3);
      std::memcpy(&o, out + i, sizeof o);
      o = (((o + t0 * b0) + t1 * b1) + t2 * b2) + t3 * b3;
      std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < e; ++i) out[i] = (((out[i] + r0[i] * u0) + r1[i] * u1) + r2[i] * u2) + r3[i] * u3;
  }
  for (; j >= 0; --j) {
    const double* row = L + at(j, 0);
    const double uj = u[j];
    for (int i = 0; i <= j; ++i) out[i] += row[i] * uj;
  }
}

// Sums of four rows i..i+3 of the packed L times v over columns 0..i-1 into
// d: four-wide partial sums per row (column j to lane j mod 4), combined
// as (s0 + s2) + (s1 + s3), then the columns past the last multiple of
// four in order. The rows share each load of v.
#define DD_DOT4(L, i, v, d)                                                                   \
  do {                                                                                        \
    const double* r0_ = (L) + at(i, 0);                                                       \
    const double *r1_ = r0_ + (i) + 1, *r2_ = r1_ + (i) + 2, *r3_ = r2_ + (i) + 3;            \
    v4d a0_ = {0, 0, 0, 0}, a1_ = a0_, a2_ = a0_, a3_ = a0_;                                  \
    int j_ = 0;                                                                               \
    for (; j_ + 4 <= (i); j_ += 4) {                                                          \
      v4d x_, t0_, t1_, t2_, t3_;                                                             \
      std::memcpy(&x_, (v) + j_, sizeof x_);                                                  \
      std::memcpy(&t0_, r0_ + j_, sizeof t0_), std::memcpy(&t1_, r1_ + j_, sizeof t1_);       \
      std::memcpy(&t2_, r2_ + j_, sizeof t2_), std::memcpy(&t3_, r3_ + j_, sizeof t3_);       \
      a0_ += t0_ * x_, a1_ += t1_ * x_, a2_ += t2_ * x_, a3_ += t3_ * x_;                     \
    }                                                                                         \
    (d)[0] = (a0_[0] + a0_[2]) + (a0_[1] + a0_[3]);                                           \
    (d)[1] = (a1_[0] + a1_[2]) + (a1_[1] + a1_[3]);                                           \
    (d)[2] = (a2_[0] + a2_[2]) + (a2_[1] + a2_[3]);                                           \
    (d)[3] = (a3_[0] + a3_[2]) + (a3_[1] + a3_[3]);                                           \
    for (; j_ < (i); ++j_) {                                                                  \
      const double x_ = (v)[j_];                                                              \
      (d)[0] += r0_[j_] * x_, (d)[1] += r1_[j_] * x_, (d)[2] += r2_[j_] * x_, (d)[3] += r3_[j_] * x_; \
    }                                                                                         \
  } while (0)

// out = L v: four rows at a time, their sums over the columns before the
// block (DD_DOT4), then each row's own terms in order; the last rows one
// by one in order.
__attribute__((target_clones("avx2", "default"))) void lower_mul(int m, const double* L, const double* v,
                                                                 double* out) {
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    double d[4];
    DD_DOT4(L, i, v, d);
    const double *r1 = L + at(i + 1, 0), *r2 = L + at(i + 2, 0), *r3 = L + at(i + 3, 0);
    out[i] = d[0] + L[at(i, i)] * v[i];
    out[i + 1] = (d[1] + r1[i] * v[i]) + r1[i + 1] * v[i + 1];
    out[i + 2] = ((d[2] + r2[i] * v[i]) + r2[i + 1] * v[i + 1]) + r2[i + 2] * v[i + 2];
    out[i + 3] = (((d[3] + r3[i] * v[i]) + r3[i + 1] * v[i + 1]) + r3[i + 2] * v[i + 2]) + r3[i + 3] * v[i + 3];
  }
  for (; i < m; ++i) {
    const double* r = L + at(i, 0);
    double t = 0.0;
    for (int j = 0; j <= i; ++j) t += r[j] * v[j];
    out[i] = t;
  }
}

// v = L^-1 v with the reciprocals dinv of the pivots: four rows at a time,
// their sums over the solved part together (DD_DOT4), then the block solved
// in order; the last rows one by one.
__attribute__((target_clones("avx2", "default"))) void lower_solve(int m, const double* L, const double* dinv,
                                                                   double* v) {
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    double d[4];
    DD_DOT4(L, i, v, d);
    const double *r1 = L + at(i + 1, 0), *r2 = L + at(i + 2, 0), *r3 = L + at(i + 3, 0);
    const double v0 = (v[i] - d[0]) * dinv[i];
    const double v1 = (v[i + 1] - (d[1] + r1[i] * v0)) * dinv[i + 1];
    const double v2 = (v[i + 2] - ((d[2] + r2[i] * v0) + r2[i + 1] * v1)) * dinv[i + 2];
    const double v3 = (v[i + 3] - (((d[3] + r3[i] * v0) + r3[i + 1] * v1) + r3[i + 2] * v2)) * dinv[i + 3];
    v[i] = v0, v[i + 1] = v1, v[i + 2] = v2, v[i + 3] = v3;
  }
  for (; i < m; ++i) {
    const double* r = L + at(i, 0);
    double t = 0.0;
    for (int j = 0; j < i; ++j) t += r[j] * v[j];
    v[i] = (v[i] - t) * dinv[i];
  }
}
#undef DD_DOT4

// The technique's state for one call.
struct Dogleg {
  NlpProblem* p;
  int n;
  ActSet as;
  bool cons;
  // Step codes and bookkeeping of the assessment.
  int step_code = 0, saved_code = 0, restore = 0, term_request = 0, good_fcount = 0;
  int model = 1, good_model = 0, radius_incs = 0, stage = 0, stage_limit = 1;
  bool need_newton = false;
  double f_good = 0, rel_change = 0, curv_norm = 0, radius_factor = 0, dec_factor = 0.5, inc_factor = 2.0;
  double sing_step = 1.0, sing_tol = 0, newton_len = 0, step_norm = 0, saved_norm = 0;
  double grad_factor = 0, newton_factor = 0, slope = 0, saved_slope = 0, newton_red = 0, saved_pred = 0;
  double x_tol = 1.053671212772351e-12, f_tol = 1e-14, grad_norm = 0;
  double step_parm = 0;  // 0 the full Newton step, above 0 otherwise
  double F0 = 0;
  // L (packed, free subspace), D, and the work vectors: w0 the reduced
  // step, w1 the Newton direction, w2 the saved step (n), w3 the scaled
  // gradient, w4 update work; g0 the previous gradient (n); ls = L' s and
  // bs = B s for the accepted step s.
  std::vector<double> L, D, w0, w1, w2, w3, w4, w5, gr, g0, s, y, tmp, ls, bs;
  std::vector<double> dinv;  // 1 / L_ii, set with the Newton step

  explicit Dogleg(NlpProblem* pp)
      : p(pp), n(pp->n), as(pp), cons(pp->bounds != 0 || as.general()), L(at(pp->n, 0) + 1), D(pp->n + 1, 1.0),
        w0(pp->n + 1), w1(pp->n + 1), w2(pp->n + 1), w3(pp->n + 1), w4(pp->n + 1), w5(pp->n + 1), gr(pp->n + 1),
        g0(pp->n), s(pp->n + 1), y(pp->n + 1), tmp(pp->n + 1), ls(pp->n + 1), bs(pp->n + 1), dinv(pp->n + 1) {}

  int k() const { return as.free(); }
  double& P() { return p->tstate1; }  // predicted reduction of the trial step

  // v = L^-1 v (with the pivots' reciprocals dinv, set with the Newton
  // step), out = L' v, out = L v (packed row by row).
  void lsolve(int m, double* v) const { lower_solve(m, L.data(), dinv.data(), v); }
  void ltmul(int m, const double* v, double* out) const { upper_mul(m, L.data(), v, out); }
  void lmul(int m, const double* v, double* out) const { lower_mul(m, L.data(), v, out); }

  // The first factor: of the reduced Hessian plus the ridge when second
  // derivatives are at hand, else of a multiple of the identity (a fifth
  // of the largest free gradient component clamped to [0.01, 100]).
  // False when the factor has a zero pivot.
  bool first_factor(bool h) {
    const int m = k();
    std::fill(L.begin(), L.end(), 0.0);
    if (h) {
      std::vector<double> hp;
      as.reduce_hess(hform_packed(p, hp), L.data());
      for (int i = 0; i < m; ++i) L[at(i, i)] += p->ridge;
      return lltdec(m, 0.0, L.data()) == 0;
    }
    as.reduce_vec(p->grad, gr.data());
    double g = 1.0536712127723509e-08;
    for (int i = 0; i < m; ++i) g = std::max(g, std::fabs(gr[i]));
    const double d = start_diag(p, g) + p->ridge;
    for (int i = 0; i < m; ++i) L[at(i, i)] = std::sqrt(d);
    return d > 0.0;
  }

  // The scaled gradient dig = g/D into w3 and its norm.
  void scaled_gradient() {
    const int m = k();
    if (m == 0) {
      grad_norm = 0.0;
      return;
    }
    as.reduce_vec(p->grad, gr.data());
    for (int i = 0; i < m; ++i) w3[i] = gr[i] / D[i];
    grad_norm = norm(m, w3.data());
  }

  // The trial step into w0 (m components); its kind 1 to 4.
  int dbldog() {
    const int m = k();
    const double gam = grad_norm, tau = curv_norm, dn = newton_len, nu = newton_red, G = 2.0 * nu;
    const double delta = p->radius;
    grad_factor = 0.0;
    newton_factor = 0.0;
    const double lam = dn > 0.0 ? delta / dn : 1.0;
    if (lam >= 1.0) {
      for (int i = 0; i < m; ++i) w0[i] = -w1[i];
      step_parm = 0.0;
      newton_factor = -1.0;
      step_norm = dn;
      slope = -G;
      P() = nu;
      return 1;
    }
    step_norm = delta;
    const double cf = (gam / tau) * (gam / tau);
    const double cn = gam * cf;
    const double relax = 1.0 - 0.8 * (1.0 - gam * cn / G);
    if (lam >= relax) {
      for (int i = 0; i < m; ++i) w0[i] = -lam * w1[i];
      newton_factor = -lam;
      slope = -lam * G;
      P() = lam * (1.0 - 0.5 * lam) * G;
      step_parm = 1.0 - (lam - relax) / (1.0 - relax);
      return 2;
    }
    if (cn >= delta && delta > cn * 1000.0 * 2.225073858507202e-308) {
      const double t = -delta / gam;
      grad_factor = t;
      for (int i = 0; i < m; ++i) w0[i] = t * w3[i];
      slope = -gam * delta;
      P() = delta * (gam - 0.5 * delta * (tau / gam) * (tau / gam));
      step_parm = 1.0 + cn / delta;
      return 4;
    }
    const double C = cf * relax * G / gam;
    const double t1 = C - gam * cf * cf;
    const double t2 = delta * (delta / gam) - gam * cf * cf;
    const double u = relax * dn;
    const double E = (u / gam) * u - C - t1;
    const double t = t2 / (t1 + std::sqrt(t1 * t1 + E * t2));
    const double a = (t - 1.0) * cf, b = -t * relax;
    grad_factor = a;
    newton_factor = b;
    step_parm = 2.0 - t;
    slope = a * gam * gam + b * G;
    P() = -a * gam * ((b + 1.0) * gam) - b * (1.0 + 0.5 * b) * G - 0.5 * (tau * a) * (tau * a);
    for (int i = 0; i < m; ++i) w0[i] = a * w3[i] + b * w1[i];
    return 3;
  }

  int assess();
  int update(int m, bool dfp);
};

constexpr double kTinyQ = 2.2250738585072018e-304;

// The BFGS (or, with dfp, DFP) correction of the factor after the step s
// with gradient change y (free subspace, m components), as the update
// routines form it for an L L' factor without rescaling, but from the
// products ls = L' s and bs = B s kept when the step was accepted. 0
// updated, above 0 skipped (3: s'Bs or s'y not positive, 2: s'Bs
// negligible against s'y, 1: s'y negligible against |s| |y|; DFP only
// for 1 and 2).
int Dogleg::update(int m, bool dfp) {
  const double sy = dotprd(m, y.data(), s.data());
  if (!dfp) {
    std::copy(ls.begin(), ls.begin() + m, w1.begin());
    const double q = dotprd(m, w1.data(), w1.data());
    if (q <= kTinyQ) return 3;
    double c1, c2;
    znlpbfgdamp(sy, q, &c1, &c2);
    for (int i = 0; i < m; ++i) w0[i] = c1 * y[i] - c2 * bs[i];
  } else {
    std::copy(y.begin(), y.begin() + m, w1.begin());
    lsolve(m, w1.data());
    const double q = dotprd(m, w1.data(), w1.data());
    if (const int rc = znlpupdskip(m, sy, q, s.data(), y.data()); rc != 0) return rc;
    const double rq = std::sqrt(q), rs = std::sqrt(sy);
    for (int i = 0; i < m; ++i) {
      w1[i] = (w1[i] / rq - ls[i] / rs) / rs;
      w0[i] = y[i];
    }
  }
  znlpllupdat_direct(m, L.data(), w1.data(), w0.data(), w4.data());
  return 0;
}

// The step assessment: what to do with the trial point just evaluated.
int Dogleg::assess() {
  enum At { kModelTest, kStage, kOversize, kLoser, kRestoreGood, kDecrease, kFletcher, kGood, kSaveGood, kSetCode,
            kConvTest, kSingTest };
  const int entry = step_code;
  restore = 0;
  bool switched = false, goodx = true;
  double rfac1 = 1.0;
  int nfc = p->nfcall;
  int c = 0;
  const bool failed = p->evalfail != 0.0;
  double& f = p->f;
  const double fd0 = F0;
  At go = kDecrease;
  auto ret = [&](int code) {
    step_code = code;
    return code;
  };
  if (entry == 3 || entry == 4) {
    stage = 1;
    radius_incs = 0;
    f_good = fd0;
    if (failed) {
      stage = -1;
      saved_code = entry;
      go = kOversize;
    } else {
      go = kDecrease;
    }
  } else if (entry == 1) {
    go = kModelTest;
  } else if (entry == 2) {
    stage += 1;
    go = kStage;
  } else if (entry == 5) {
    go = kStage;
  } else if (entry == 6) {
    slope = saved_slope;
    step_norm = std::fabs(saved_norm);
    c = saved_norm < 0.0 ? 12 : saved_code;
    newton_red = -P();
    P() = saved_pred;
    restore = 3;
    go = kSingTest;
  } else if (entry >= 7 && entry <= 11) {
    c = saved_norm < 0.0 ? 12 : saved_code;
    go = kConvTest;
  } else {
    c = saved_code;
    go = f < fd0 ? kSaveGood : kSetCode;
  }
  double fdif = 0.0;
  for (;;) {
    switch (go) {
      case kModelTest:
        if (model == good_model) {
          stage = stage_limit;
          radius_incs = -1;
          go = kDecrease;
        } else {
          if (entry == 1 || entry == 2) stage += 1;
          go = kStage;
        }
        break;
      case kStage:
        if (stage <= 0) {
          if (p->evalfail > 0.0) {
            go = kOversize;
          } else {
            stage = -stage;
            switch (saved_code) {
              case 1: go = kModelTest; break;
              case 2: stage += 1; go = kStage; break;
              case 3: case 4: go = kDecrease; break;
              default: go = kLoser; break;
            }
          }
        } else if (p->evalfail > 0.0) {
          if (radius_incs > 0) {
            go = kRestoreGood;
          } else {
            stage = -stage;
            saved_code = entry;
            go = kOversize;
          }
        } else {
          go = kLoser;
        }
        break;
      case kOversize:
        radius_factor = dec_factor;
        radius_incs -= 1;
        restore = 1;
        return ret(5);
      case kLoser:
        if (f < f_good) {
          go = kDecrease;
        } else {
          if (model != good_model) {
            model = good_model;
            switched = true;
          }
          go = kRestoreGood;
        }
        break;
      case kRestoreGood:
        if (f_good < fd0) {
          restore = 1;
          f = f_good;
          P() = saved_pred;
          slope = saved_slope;
          if (!switched) rfac1 = step_norm / saved_norm;
          step_norm = saved_norm;
          nfc = good_fcount;
          goodx = false;
        }
        go = kDecrease;
        break;
      case kDecrease: {
        fdif = fd0 - f;
        p->fexpdec = fdif;
        const double mm = std::min(P(), 0.5 * (std::fabs(fd0) + std::fabs(f)));
        const double pt = mm > 1000.0 ? mm : P();
        if (fdif <= 1e-4 * pt && radius_incs <= 0) {
          if (f > fd0) {
            good_model = model;
            f_good = f;
            f = fd0;
            restore = 1;
          } else {
            good_fcount = nfc;
          }
          c = 1;
          if (stage >= stage_limit) {
            c = 5;
            radius_incs -= 1;
          }
          go = kFletcher;
        } else {
          good_fcount = nfc;
          rfac1 = 1.0;
          saved_norm = step_norm;
          if (fdif > 0.1 * pt) {
            go = kGood;
          } else {
            c = stage >= stage_limit ? 4 : 2;
            go = kFletcher;
          }
        }
        break;
      }
      case kFletcher: {
        saved_code = c;
        const double e = slope + fdif;
        radius_factor = 0.5 * rfac1;
        if (e < slope) radius_factor = rfac1 * std::max(0.1, 0.5 * slope / e);
        go = f < fd0 ? kSaveGood : kSetCode;
        break;
      }
      case kGood:
        if (fdif < -0.75 * slope || radius_incs < 0 || restore == 1) {
          radius_factor = 1.0;
          c = 3;
          saved_code = 3;
          go = kConvTest;
          break;
        }
        radius_factor = 4.0;
        if (fdif < (0.5 / 4.0 - 1.0) * slope) radius_factor = std::max(inc_factor, 0.5 * slope / (slope + fdif));
        c = 4;
        if (step_parm == 0.0) {
          saved_code = 4;
          go = kConvTest;
        } else if ((newton_len >= 0.0 && newton_len < 2.0 * step_norm) || newton_red < 1.2 * fdif) {
          go = kSetCode;
        } else {
          c = 5;
          radius_incs += 1;
          go = kSaveGood;
        }
        break;
      case kSaveGood:
        f_good = f;
        good_model = model;
        if (restore != 1) restore = 2;
        saved_norm = step_norm;
        good_fcount = nfc;
        saved_pred = P();
        saved_slope = slope;
        go = kSetCode;
        break;
      case kSetCode:
        saved_code = c;
        go = kConvTest;
        break;
      case kConvTest: {
        if (restore == 1 && f_good < fd0) restore = 3;
        if (0.5 * fdif > P()) return ret(c);
        const double ef = sing_tol * std::fabs(fd0);
        if (step_norm > sing_step && P() <= ef) c = 11;
        if (newton_len >= 0.0) {
          int kk = 0;
          if ((newton_red > 0.0 && newton_red <= ef) || (newton_red == 0.0 && P() == 0.0)) kk = 2;
          if (step_parm == 0.0 && rel_change <= x_tol && goodx) kk += 1;
          if (kk > 0) c = kk + 6;
        }
        if (c > 5 && c != 12) return ret(c);
        bool recompute = false;
        if (step_norm > sing_step) {
          if (0.5 * step_norm <= sing_step) return ret(c);
          const double xi = sing_step / step_norm;
          if (xi * (2.0 - xi) * P() > ef) return ret(c);
          recompute = true;
        } else {
          if (P() >= ef) return ret(c);
          if (newton_len > 0.0 && 0.5 * newton_len <= sing_step) return ret(c);
          recompute = true;
        }
        if (recompute) {
          if (newton_red < 0.0) {
            go = kSingTest;
            break;
          }
          saved_slope = slope;
          saved_norm = c == 12 ? -step_norm : step_norm;
          saved_pred = P();
          restore = restore == 3 ? 0 : 2;
          return ret(6);
        }
        break;
      }
      case kSingTest:
        if (-newton_red <= f_tol * std::fabs(fd0)) c = 11;
        return ret(c);
    }
  }
}

}  // namespace

extern "C" int znlpddl(NlpProblem* p) {
  if (p->nlcon != 0) return kNlpTechFail7;
  const int n = p->n;
  Dogleg s(p);
  if (p->restartit <= 0.0) p->restartit = INT_MAX;
  if (is_missing(p->instep) || p->instep <= 0.0) p->instep = 1.0;
  p->ridge = 0.0;
  p->nrestart = 0;
  p->nlsrch = 0;
  p->nfcall = 0;
  p->ngcall = 0;
  p->iters = 0.0;
  p->iter = 0;
  std::copy(p->x, p->x + n, p->x0);
  bool h = inhess_switch(p) && p->hessfn != nullptr;
  const int hescal = std::clamp(p->hescal, 0, 3);
  bool first = true;

  // Evaluations, active set, first factor (mode 1) or the new point's
  // gradient and active set (mode 0); then the scaled gradient and radius 1.
  auto actcon = [&](int mode) -> int {
    if (mode == 1) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) return -1;
      s.F0 = p->f;
      if (p->lsq != 0 && is_missing(p->fexpdec)) p->fexpdec = std::fabs(p->f) / 20.0;
      if (eval_fgh(p, false, h) != 0) return -2;
      if (s.cons) s.as.start();
      for (;;) {
        std::fill(s.D.begin(), s.D.end(), 1.0);
        if (s.first_factor(h)) break;
        h = false;
        p->ridge = p->ridge == 0.0 ? 1e-4 : 4.0 * p->ridge;
        if (p->ridge >= kRidgeCap) return -1;
      }
    } else {
      if (eval_fgh(p, false, false) != 0) return -2;
      if (s.cons) {
        s.as.add();
        s.as.release();
        if (p->nactchg != 0) s.first_factor(false);
      }
    }
    s.as.multipliers();
    if (s.k() == 0) {
      p->gmax = 0.0;
      return 0;
    }
    s.as.gmax();
    s.scaled_gradient();
    p->radius = 1.0;
    return 0;
  };

  enum class Next { kRestart, kDone };
  int result = 0;
  // FINAL with code kc: evaluations at x, then the report.
  auto final_ = [&](int kc) -> Next {
    if (p->iters != 0.0) {
      p->evalkind = 1;
      if (p->objfn(p) != 0 || p->evalfail != 0.0) kc = -3;
      else if (eval_fgh(p, false, false) != 0) kc = -4;
    }
    const int r = p->termfn(p, kc < 0 ? kc : 1);
    if (r == kNlpMoved) return Next::kRestart;
    result = r;
    return Next::kDone;
  };

  for (;;) {  // restart
    s.stage_limit = 1, s.model = 1, s.term_request = 0, s.radius_incs = 0;
    s.inc_factor = 2.0, s.dec_factor = 0.5, s.sing_step = 1.0, s.sing_tol = s.f_tol;
    int itsince = 0;
    if (p->iters != 0.0) ++p->nrestart;
    p->nactchg = 0;
    if (const int rc = actcon(1); rc != 0) {
      if (final_(rc) == Next::kRestart) continue;
      return result;
    }
    if (p->iters == 0.0) p->radius *= p->instep;
    if (first) {
      first = false;
      s.P() = kDblMax;
      const int r = p->termfn(p, 10);
      if (r == kNlpMoved) continue;
      if (r != 0) return r;
    }
    bool restart = false;
    while (!restart) {  // iteration
      if (itsince > 0) p->radius = s.radius_factor * s.step_norm;
      s.F0 = p->f;
      p->fdrv = p->f;
      std::copy(p->x, p->x + n, p->x0);
      std::copy(p->grad, p->grad + n, s.g0.begin());
      s.step_code = 4;
      s.need_newton = true;
      const double delta0 = p->radius;
      double alpha = 1.0;
      int c = 4;
      enum class Out { kNone, kRestart, kStepFail, kFinal, kAccept, kCallback } out = Out::kNone;
      int finalcode = 0;
      while (out == Out::kNone) {  // step
        const int m = s.k();
        if (s.need_newton) {
          for (int i = 0; i < m; ++i) s.dinv[i] = 1.0 / s.L[at(i, i)];
          s.as.reduce_vec(p->grad, s.w1.data());
          s.lsolve(m, s.w1.data());
          const double q = dotprd(m, s.w1.data(), s.w1.data());
          s.P() = q;
          s.newton_red = 0.5 * q;
          // p = L'^-1 w1 and L' (w3 / D) in one walk over L.
          for (int i = 0; i < m; ++i) s.w3[i] /= s.D[i];
          back_solve_ltmul(m, s.L.data(), s.dinv.data(), s.w1.data(), s.w3.data(), s.tmp.data());
          double t = 0.0;
          for (int i = 0; i < m; ++i) t += (s.D[i] * s.w1[i]) * (s.D[i] * s.w1[i]);
          s.newton_len = std::sqrt(t);
          s.curv_norm = norm(m, s.tmp.data());
          s.need_newton = false;
        }
        s.dbldog();
        s.as.expand(s.w0.data(), p->dir);
        alpha = 1.0;
        if (s.cons) {
          int block = -1;
          znlpstl(p, 0, 0, 0, p->x0, p->dir, &block, nullptr);
          alpha = std::min(1.0, p->steplim);
          if (alpha <= 1e-6) {
            p->radius *= 0.1;
            if (p->radius >= 1e-10 * delta0) continue;
            out = Out::kStepFail;
            break;
          }
          for (int i = 0; i < m; ++i) s.w0[i] *= alpha;
          for (int i = 0; i < n; ++i) p->dir[i] *= alpha;
        }
        // Trial evaluation.
        c = s.step_code;
        const bool skip = c == 6 || s.step_norm <= 0.0 || (c == 5 && s.radius_factor > 1.0 && s.P() <= 1.2 * p->fexpdec);
        if (!skip) {
          if (calls_spent(p)) {
            p->f = s.F0;
            std::copy(p->x0, p->x0 + n, p->x);
            return end_at_call_limit(p);
          }
          for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + p->dir[i];
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail > 0.0) {
            p->f = s.F0;
            std::copy(p->x0, p->x0 + n, p->x);
            p->radius *= 0.1;
            if (p->radius > 1.232595164407832e-32) continue;
            if (itsince > 0) {
              out = Out::kRestart;
            } else {
              out = Out::kFinal;
              finalcode = -3;
            }
            break;
          }
        }
        s.rel_change = reldx(n, p->xsize, p->x, p->x0);
        p->prevstep = s.rel_change;
        p->lambda = s.step_parm;
        c = s.assess();
        if (s.rel_change <= 1.110223024625157e-16 && s.radius_incs <= -21) {
          out = Out::kStepFail;
          break;
        }
        if (c == 5 && alpha <= 0.001 && itsince > 0) {
          h = false;
          out = Out::kRestart;
          break;
        }
        if (s.restore == 1) {
          std::copy(p->x0, p->x0 + n, p->x);
        } else if (s.restore == 2) {
          std::copy(p->dir, p->dir + n, s.w2.begin());
        } else if (s.restore == 3) {
          std::copy(s.w2.begin(), s.w2.begin() + n, p->dir);
          s.as.reduce_vec(p->dir, s.w0.data());
          for (int i = 0; i < n; ++i) p->x[i] = p->x0[i] + p->dir[i];
          s.rel_change = reldx(n, p->xsize, p->x, p->x0);
          p->prevstep = s.rel_change;
        }
        if (c == 1 || c == 5) {
          p->radius = s.radius_factor * s.step_norm;
          continue;
        }
        if (c == 6) {
          p->radius = s.sing_step;
          continue;
        }
        if (c >= 7) {
          s.term_request = c - 4;
          if (p->f >= s.F0 || s.saved_code == 14) {
            out = Out::kCallback;
            break;
          }
          s.saved_code = 14;
        }
        // The step taken, s = x - x0 over the free subspace, and its
        // products L' s and B s = L L' s: B s is the model's gradient
        // change for the gradient tests (c = 3), and both serve the update
        // (the factor and the subspace stay as they are unless the active
        // set changes, when there is no update).
        for (int i = 0; i < n; ++i) s.tmp[i] = p->x[i] - p->x0[i];
        s.as.reduce_vec(s.tmp.data(), s.s.data());
        s.ltmul(m, s.s.data(), s.ls.data());
        s.lmul(m, s.ls.data(), s.bs.data());
        if (c == 3) s.as.expand(s.bs.data(), s.w2.data());
        out = Out::kAccept;
      }
      if (out == Out::kStepFail) {
        if (itsince > 0) {
          h = false;
          break;
        }
        out = Out::kFinal;
        finalcode = -5;
      }
      if (out == Out::kRestart) break;
      if (out == Out::kFinal) {
        if (final_(finalcode) == Next::kRestart) break;
        return result;
      }
      if (out == Out::kAccept) {
        p->nactchg = 0;
        if (p->nfcall != s.good_fcount) {
          p->evalkind = 1;
          if (p->objfn(p) != 0 || p->evalfail > 0.0) {
            if (itsince > 0) break;
            if (final_(-3) == Next::kRestart) break;
            return result;
          }
        }
        p->iters += 1.0;
        p->iter += 1;
        ++itsince;
        if (actcon(0) != 0 || p->evalfail != 0.0) {
          if (final_(-4) == Next::kRestart) break;
          return result;
        }
      }
      // The report.
      {
        if (out == Out::kAccept) trust_summary(p, decrease_ratio(s.F0 - p->f, s.P()));
        int r = p->termfn(p, 1);
        if (r == kNlpMoved) break;
        if (r == 0 && s.term_request != 0) r = p->termfn(p, -5);
        if (r == kNlpMoved) break;
        if (r != 0) return r;
      }
      if (out != Out::kAccept) continue;
      // The update of the factor and of the scale.
      const int m = s.k();
      for (int i = 0; i < n; ++i) {
        s.tmp[i] = p->x[i] - p->x0[i];
        s.w4[i] = p->grad[i] - s.g0[i];
      }
      s.as.reduce_vec(s.tmp.data(), s.s.data());
      s.as.reduce_vec(s.w4.data(), s.y.data());
      if (c == 3) {
        s.as.reduce_vec(s.w2.data(), s.w5.data());
        for (int i = 0; i < m; ++i) s.w5[i] = (s.w5[i] - s.y[i]) / s.D[i];
        if (norm(m, s.w5.data()) <= 0.5 * s.grad_norm) s.radius_factor = s.inc_factor;
        if (dotprd(n, p->grad, p->dir) < 0.75 * s.slope) s.radius_factor = s.inc_factor;
      }
      p->hessmod = 0;
      if (p->nactchg == 0 && m > 0) {
        if (s.update(m, p->update == 2) > 0) p->hessmod = 1;
      }
      const bool reset = itsince == 0 || itsince == static_cast<int>(std::min(p->restartit, 2147483647.0)) ||
                         p->nactchg != 0;
      for (int i = 0; i < m; ++i) {
        const double t = std::max(std::sqrt(std::fabs(s.L[at(i, i)])), 0.001);
        if (hescal == 0) s.D[i] = 1.0;
        else if (reset || hescal == 3) s.D[i] = t;
        else if (hescal == 1) s.D[i] = std::max(t, s.D[i]);
        else s.D[i] = std::max(t, 0.6 * s.D[i]);
      }
      p->ridge = 0.0;
      if (itsince > p->restartit) {
        p->instep = 1.0;
        restart = true;
      }
      // The scaled gradient follows the new scale.
      s.scaled_gradient();
    }
  }
}
