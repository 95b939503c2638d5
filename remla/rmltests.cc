// The inference of a BY group after a usable fit (see rmlinf.h): the
// fixed-effect covariance C from the final fit's X'V^-1X, the derivatives of
// C and the asymptotic covariance W of the covariance parameters from a
// derivative pass at the estimates, the residual and containment degrees of
// freedom, the hypothesis rows of the Type 1, 2 and 3 tests, the per-effect
// denominator df (DDF=, CONTAIN, BETWITHIN, RESIDUAL, or per test by
// Satterthwaite's method) and the tables Tests1 to Tests3.
//
// The derivatives are taken in the parametrization the fit works in: with
// the residual variance profiled, the other parameters as ratios to it and
// the residual variance last. The Satterthwaite df is a quadratic form of
// the derivatives of C in W, which a change of parametrization leaves as it
// is.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/zlevcon.h"
#include "classlib/zlevint.h"
#include "classlib/zsweepr.h"
#include "frame/missing.h"
#include "frame/services.h"
#include "numeric/zchol.h"
#include "numeric/zpgx2.h"
#include "remla/rmlcov.h"
#include "remla/rmlcovp.h"
#include "remla/rmlfit.h"
#include "remla/rmlinf.h"
#include "remla/rmlinfint.h"
#include "classlib/zlevhyp.h"
#include "remla/rmlmme.h"
#include "remla/rmlprior.h"
#include "remla/rmlstate.h"
#include "remla/rmltabl.h"
#include "remla/rmlzcentre.h"

namespace {

inline long pk(long i, long j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// One hypothesis: rows of p coefficients.
struct Hyp {
  int k = 0;
  std::vector<double> rows;
};

// The work areas of one hypothesis and the request fields that change
// between its evaluations (rows, df, method); the areas live as long as the
// request uses them.
struct HypRequest {
  std::vector<double> est, cov, work;
  std::vector<char> status;
  void set(RmlLinComb* r, const Hyp& h, int p, double ddf, int method) {
    const int k = h.k;
    est.assign(static_cast<size_t>(std::max(k, 1)), 0.0);
    cov.assign(static_cast<size_t>(std::max(k, 1)) * (k + 1) / 2 + 1, 0.0);
    work.assign(2 * static_cast<size_t>(std::max(k, p)) + 2, 0.0);
    status.assign(static_cast<size_t>(std::max(k, p)) + 1, 0);
    r->nRows = static_cast<int>(h.rows.size()) / p;
    r->coef = const_cast<double*>(h.rows.data());
    r->numDf = r->nRows;
    r->denDf = ddf;
    r->ddfMethod = method;
    r->fScale = 0;
    r->estOut = est.data();
    r->covOut = cov.data();
    r->work = work.data();
    r->sweepStatus = status.data();
    r->tMode = 0;
  }
};

// The Lc Pr Lc' of the lower root Lc (packed) and the packed Pr.
void unrotate(const double* Lc, const double* Pr, int p, double factor, double* out) {
  std::vector<double> T(static_cast<size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double sum = 0;
      for (int m = 0; m <= i; ++m) sum += Lc[pk(i, m)] * Pr[pk(m, j)];
      T[static_cast<size_t>(i) * p + j] = sum;
    }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int m = 0; m <= j; ++m) sum += T[static_cast<size_t>(i) * p + m] * Lc[pk(j, m)];
      out[pk(i, j)] = factor * sum;
    }
}

// Full p x p product of packed symmetric a and b.
std::vector<double> product(const double* a, const double* b, int p) {
  std::vector<double> out(static_cast<size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int m = 0; m < p; ++m) {
      const double x = a[pk(i, m)];
      if (x == 0) continue;
      for (int j = 0; j < p; ++j) out[static_cast<size_t>(i) * p + j] += x * b[pk(m, j)];
    }
  return out;
}

// A derivative pass at the estimates, then, in the natural parametrization
// (each parameter on its own scale, the residual variance last), the
// asymptotic covariance W, the derivatives of C and, for the Kenward-Roger
// method, the adjusted covariance (C kept in adjusted).
//
// The pass works with V = s2 V*(psi): psi_k = theta_k / s2 for a parameter
// that scales with the residual variance, theta_k / sqrt(s2) for one that
// scales with its root, theta_k otherwise. So dV/dtheta_k = c_k dV*/dpsi_k
// (c_k = 1, sqrt(s2) or s2) and dV/ds2 = V* - sum a_k dV*/dpsi_k (a_k =
// psi_k, psi_k / 2 or 0): every natural derivative is a combination of the
// pass's matrices, and so are P_i = X'V^-1 V_i V^-1 X and Q_ij = X'V^-1 V_i
// V^-1 V_j V^-1 X. Everything is formed in the frame of the root Lc of
// C* = (X'V*^-1X)^- (Lc' M Lc), where C* is the identity.
bool derivatives(RmlState* s, Inference& in, bool kr, std::vector<double>& adjusted) {
  RmlFit& f = *s->fit;
  const int p = in.p, q0 = s->nCovParms, XP = s->xPackedSize;
  const bool profiled = s->profileMode > 1;
  const bool reml = s->method == 0;
  const size_t pp = static_cast<size_t>(XP);
  if (kr) f.xvxSecond.assign(static_cast<size_t>(q0) * (q0 + 1) / 2 * pp, 0.0);
  // The X-side pieces of the pass are wanted under ML too.
  const uint16_t expected = s->scoringExpected;
  if (!reml) s->scoringExpected = 1;
  s->derivsCurrent = 0;
  f.piecesApart = true;
  rmlgh(s);
  f.piecesApart = false;
  s->scoringExpected = expected;
  if (f.objective == DBL_MAX || f.objective == -DBL_MAX) return false;
  const double s2 = profiled ? s->sigma2 : 1.0;
  if (!(s2 > 0)) return false;
  const int q = profiled ? q0 + 1 : q0;
  in.q = q;
  // W in the pass's parametrization: half the Hessian of -2 log likelihood,
  // swept to its inverse.
  std::vector<double> Wp(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
  const double a = profiled ? 1 / s2 : 1.0;
  for (int i = 0; i < q0; ++i)
    for (int j = 0; j <= i; ++j) {
      const long ij = pk(i, j);
      double v = f.hess1[static_cast<size_t>(ij)] + a * f.hess2[static_cast<size_t>(ij)];
      if (reml) v += f.hess3[static_cast<size_t>(ij)];
      Wp[static_cast<size_t>(ij)] = v;
    }
  if (profiled) {
    for (int j = 0; j < q0; ++j) Wp[static_cast<size_t>(pk(q0, j))] = -a * a * f.grad2[static_cast<size_t>(j)];
    Wp[static_cast<size_t>(pk(q0, q0))] = f.nStar * a * a;
  }
  for (double& v : Wp) v /= 2;
  for (int i = 0; i < q0; ++i)
    if (s->anyHeld && f.heldFlags[static_cast<size_t>(i)])
      for (int j = 0; j < q; ++j) Wp[static_cast<size_t>(pk(i, j))] = 0;
  // The variance of each estimate with the others known, 1 / I_ii, carried
  // to the natural scale (J_ii^2 / I_ii, exact for an estimate of 0, where
  // the natural parameter moves with its own ratio alone).
  in.alone.assign(static_cast<size_t>(q), 0.0);
  for (int i = 0; i < q; ++i) {
    const double info = Wp[static_cast<size_t>(pk(i, i))];
    const int kind = profiled && i < q0 ? f.parmScaleCode[static_cast<size_t>(i)] : 0;
    const double jac = !profiled || i == q0 ? 1.0 : (kind == 1 ? s2 : (kind == 2 ? std::sqrt(s2) : 1.0));
    if (info > 0) in.alone[static_cast<size_t>(i)] = jac * jac / info;
  }
  {
    std::vector<char> status(static_cast<size_t>(q) + 1, '0');
    std::vector<double> work(static_cast<size_t>(q) + 1), diag(static_cast<size_t>(q) + 1);
    rmlswp(Wp.data(), 0, q, q, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
  }
  // Coefficients d (q x q) of the natural derivatives over the basis
  // {dV*/dpsi_0 .. dV*/dpsi_q0-1, V*}, and the Jacobian J = dtheta/dpsi.
  std::vector<double> d(static_cast<size_t>(q) * q, 0.0), J(static_cast<size_t>(q) * q, 0.0);
  const double root = std::sqrt(s2);
  for (int k = 0; k < q0; ++k) {
    const int kind = profiled ? f.parmScaleCode[static_cast<size_t>(k)] : 0;
    const double psi = f.theta[static_cast<size_t>(k)];
    const double c = !profiled ? 1.0 : (kind == 1 ? 1.0 : (kind == 2 ? root : s2));
    d[static_cast<size_t>(k) * q + k] = c;
    J[static_cast<size_t>(k) * q + k] = !profiled ? 1.0 : (kind == 1 ? s2 : (kind == 2 ? root : 1.0));
    if (profiled) {
      const double ak = kind == 1 ? psi : (kind == 2 ? psi / 2 : 0.0);
      d[static_cast<size_t>(q0) * q + k] = -ak;
      J[static_cast<size_t>(k) * q + q0] = kind == 1 ? psi : (kind == 2 ? psi / (2 * root) : 0.0);
    }
  }
  if (profiled) {
    d[static_cast<size_t>(q0) * q + q0] = 1;
    J[static_cast<size_t>(q0) * q + q0] = 1;
  }
  in.natural = d;
  in.W.assign(Wp.size(), 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j <= i; ++j) {
      double sum = 0;
      for (int m = 0; m < q; ++m)
        for (int n = 0; n < q; ++n)
          sum += J[static_cast<size_t>(i) * q + m] * Wp[static_cast<size_t>(pk(m, n))] * J[static_cast<size_t>(j) * q + n];
      in.W[static_cast<size_t>(pk(i, j))] = sum;
    }
  // The basis in the rotated frame: B_m = Lc' X'V*^-1 V*_m V*^-1 X Lc, and
  // B_q0 = Lc' X'V*^-1 X Lc.
  const double* Lc = f.xvySwept.data();
  std::vector<double> I(pp, 0.0);
  {
    // Lc' A Lc with A the final X'V*^-1X.
    std::vector<double> T(static_cast<size_t>(p) * p, 0.0);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        double sum = 0;
        for (int m = 0; m < p; ++m) sum += in.A[static_cast<size_t>(pk(i, m))] * (m >= j ? Lc[pk(m, j)] : 0.0);
        T[static_cast<size_t>(i) * p + j] = sum;
      }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        for (int m = i; m < p; ++m) sum += Lc[pk(m, i)] * T[static_cast<size_t>(m) * p + j];
        I[static_cast<size_t>(pk(i, j))] = sum;
      }
  }
  auto basis = [&](int m) -> const double* {
    return m < q0 ? f.xvxDerivPacked.data() + static_cast<long>(m) * XP : I.data();
  };
  auto basis2 = [&](int m, int n) -> const double* {
    if (m < q0 && n < q0) return f.xvxSecond.data() + pk(m, n) * XP;
    if (m < q0) return basis(m);
    if (n < q0) return basis(n);
    return I.data();
  };
  // Phat_i = sum_m d_im B_m; P_i = -Lc Phat_i Lc' is dC/dtheta_i with its
  // sign reversed, which the df forms (quadratic in P) do not see.
  std::vector<double> Phat(pp * static_cast<size_t>(q), 0.0);
  for (int i = 0; i < q; ++i)
    for (int m = 0; m < q; ++m) {
      const double c = d[static_cast<size_t>(i) * q + m];
      if (c == 0) continue;
      const double* B = basis(m);
      for (size_t e = 0; e < pp; ++e) Phat[pp * static_cast<size_t>(i) + e] += c * B[e];
    }
  in.P.assign(pp * static_cast<size_t>(q), 0.0);
  for (int i = 0; i < q; ++i) {
    if (s->logNote) xpmlog(337, 35, i + 1);
    unrotate(Lc, Phat.data() + pp * static_cast<size_t>(i), p, -1.0, in.P.data() + pp * static_cast<size_t>(i));
  }
  if (kr) {
    // Lambda = Lc [sum_ij W_ij (Qhat_ij - Phat_i Phat_j)] Lc' / s2.
    std::vector<double> sum(static_cast<size_t>(p) * p, 0.0), Qhat(pp);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) {
        const double w = in.W[static_cast<size_t>(pk(i, j))];
        if (w == 0) continue;
        std::fill(Qhat.begin(), Qhat.end(), 0.0);
        for (int m = 0; m < q; ++m)
          for (int n = 0; n < q; ++n) {
            const double c = d[static_cast<size_t>(i) * q + m] * d[static_cast<size_t>(j) * q + n];
            if (c == 0) continue;
            const double* Q = basis2(m, n);
            for (size_t e = 0; e < pp; ++e) Qhat[e] += c * Q[e];
          }
        const std::vector<double> PP =
            product(Phat.data() + pp * static_cast<size_t>(i), Phat.data() + pp * static_cast<size_t>(j), p);
        for (int x = 0; x < p; ++x)
          for (int y = 0; y < p; ++y)
            sum[static_cast<size_t>(x) * p + y] += w * (Qhat[static_cast<size_t>(pk(x, y))] - PP[static_cast<size_t>(x) * p + y]);
      }
    std::vector<double> Ls(pp);
    for (int x = 0; x < p; ++x)
      for (int y = 0; y <= x; ++y)
        Ls[static_cast<size_t>(pk(x, y))] = (sum[static_cast<size_t>(x) * p + y] + sum[static_cast<size_t>(y) * p + x]) / 2 / s2;
    std::vector<double> Lambda(pp);
    unrotate(Lc, Ls.data(), p, 1.0, Lambda.data());
    adjusted = in.C;
    for (size_t e = 0; e < pp; ++e) in.C[e] += 2 * Lambda[e];
  }
  return true;
}

// The test copy swept column by column: the aliasing rows D (p x p, row j
// of an aliased column i at D[j p + i]; 1 on the diagonal of a swept one)
// and the swept flags.
void sweep_test_copy(RmlState* s, const std::vector<double>& A, int p, std::vector<double>& T, std::vector<double>& D,
                     std::vector<int16_t>& flags) {
  T = A;
  D.assign(static_cast<size_t>(p) * p, 0.0);
  flags.assign(static_cast<size_t>(p), 0);
  std::vector<double> diag(static_cast<size_t>(p)), work(static_cast<size_t>(p) + 1);
  for (int i = 0; i < p; ++i) diag[static_cast<size_t>(i)] = std::fabs(T[static_cast<size_t>(pk(i, i))]);
  std::vector<char> status(static_cast<size_t>(p) + 1, '0');
  int stride = p;
  LevAliasOut alias{&stride, D.data()};
  // The columns the fit aliased stay aliased whatever rounding left of their
  // pivots; their dependencies on the kept columns are recorded as a failed
  // pivot records them.
  const std::vector<char>& kept = rml_x_kept(s);
  for (int i = 0; i < p; ++i) {
    const double d = diag[static_cast<size_t>(i)];
    const double t = d != 0 ? s->sweepTol * d : s->sweepTol;
    if (kept[static_cast<size_t>(i)] == '1') {
      flags[static_cast<size_t>(i)] = static_cast<int16_t>(zlevswp(T.data(), i, p, status.data(), work.data(), t, &alias));
      continue;
    }
    // An aliased column's coefficient on an earlier column counts unless its
    // share of the column, |c| sqrt(A_jj / A_ii), is rounding: a coefficient
    // is in the units of the two columns, not in those of A (a response in
    // small units made A large and every coefficient fall below a
    // tolerance scaled by A_ii).
    for (int j = 0; j < i; ++j) {
      const double c = T[static_cast<size_t>(pk(j, i))];
      if (d > 0 && std::fabs(c) * std::sqrt(diag[static_cast<size_t>(j)] / d) > s->sweepTol)
        D[static_cast<size_t>(j) * p + i] = c;
    }
    for (int j = 0; j < p; ++j) T[static_cast<size_t>(pk(j, i))] = 0.0;
  }
}

// The aliasing rows D of the fit's columns (swept their flags) carried to
// the columns as given.
void given_alias(RmlState* s, const Inference& in, const std::vector<int16_t>& swept, std::vector<double>& D) {
  if (in.centring == nullptr || !in.centring->active()) return;
  std::vector<double> A = in.A, diag(static_cast<size_t>(in.p));
  in.centring->to_given_cross(A.data());
  for (int i = 0; i < in.p; ++i) diag[static_cast<size_t>(i)] = A[static_cast<size_t>(pk(i, i))];
  rml_centring_alias(*in.centring, in.p, swept.data(), D.data(), diag.data(), s->sweepTol);
}

// Type 1 rows of every effect from the Cholesky factor of the test copy.
std::vector<Hyp> type1(RmlState* s, const Inference& in) {
  const int p = in.p;
  const LevModel* m = s->fixedModel;
  // The factor of X'V^-1X with the fit's aliased columns kept aliased (no
  // pivot), whose rows still carry their factored coefficients: an
  // aliased column's coefficient in an earlier row is what it is in the
  // estimable function, though its estimate is 0.
  // Over the fit's columns unless a column is taken about a centre against
  // a later one (then the columns in front of it span another space).
  std::vector<double> Lf = in.A;
  if (in.centring != nullptr && in.centring->refs_after()) in.centring->to_given_cross(Lf.data());
  const std::vector<double> A = Lf;
  const std::vector<char>& kept = rml_x_kept(s);
  for (int i = 0; i < p; ++i) {
    const double d = std::fabs(A[static_cast<size_t>(pk(i, i))]);
    zchol(i, Lf.data(), d != 0 ? s->cholTol * d : s->cholTol);
    if (static_cast<size_t>(i) < kept.size() && kept[static_cast<size_t>(i)] == '0') Lf[static_cast<size_t>(pk(i, i))] = 0;
  }
  std::vector<Hyp> out(static_cast<size_t>(m->n_effects));
  for (int e = 0; e < m->n_effects; ++e) {
    const LevEffect& ef = m->effects[e];
    Hyp& h = out[static_cast<size_t>(e)];
    for (int j = ef.first_column; j < ef.first_column + ef.n_columns; ++j) {
      const double dj = Lf[static_cast<size_t>(pk(j, j))];
      if (!(dj > 0)) continue;
      std::vector<double> row(static_cast<size_t>(p), 0.0);
      row[static_cast<size_t>(j)] = 1;
      for (int k = j + 1; k < p; ++k) row[static_cast<size_t>(k)] = Lf[static_cast<size_t>(pk(k, j))] / dj;
      h.rows.insert(h.rows.end(), row.begin(), row.end());
      ++h.k;
    }
  }
  return out;
}

Hyp from_rows(const RmlHypRows* r, int p) {
  Hyp h;
  if (r == nullptr || r->k <= 0 || r->rows == nullptr) return h;
  h.k = r->k;
  h.rows.assign(r->rows, r->rows + static_cast<size_t>(r->k) * p);
  return h;
}

// Type 2 or 3 rows of every effect, over the columns as given.
std::vector<Hyp> type23(RmlState* s, const Inference& in, int type, bool hasIntercept) {
  const int p = in.p;
  LevModel* m = s->fixedModel;
  std::vector<double> T, D;
  std::vector<int16_t> flags;
  sweep_test_copy(s, in.A, in.p, T, D, flags);
  std::vector<Hyp> out(static_cast<size_t>(m->n_effects));
  std::vector<int16_t> active(flags);
  if (type == 2) {
    const bool centred = in.centring != nullptr && in.centring->active();
    // The rows of the effects in `which` (-1: all) from X'V^-1X A of some
    // columns, swept into T with the aliasing rows D.
    auto rows_of = [&](const std::vector<double>& A, const std::vector<double>& T, const std::vector<double>& D,
                       const std::vector<int16_t>& flags, int which) {
      std::vector<double> second(T);
      for (int i = 0; i < p; ++i)
        if (!flags[static_cast<size_t>(i)])
          for (int j = 0; j < i; ++j) second[static_cast<size_t>(pk(i, j))] = D[static_cast<size_t>(j) * p + i];
      // A column's adjusted diagonal is judged against its own diagonal.
      std::vector<double> size(static_cast<size_t>(p));
      for (int i = 0; i < p; ++i) size[static_cast<size_t>(i)] = std::fabs(A[static_cast<size_t>(pk(i, i))]);
      std::vector<int16_t> active(flags);
      RmlHypWork work{m, second.data(), active.data(), s->zeta, nullptr, nullptr, size.data()};
      rmllevs(2, -1, &work, s->groupPool);
      for (int e = 0; e < m->n_effects; ++e) {
        if (e == 0 && hasIntercept && !s->interceptTest) {
          out[0].k = 1;
          continue;
        }
        if (which < 0 || e == which) out[static_cast<size_t>(e)] = from_rows(rmllevs(2, e, &work, s->groupPool), p);
      }
      rmllevs(2, m->n_effects, &work, s->groupPool);
    };
    rows_of(in.A, T, D, flags, -1);
    // Over the fit's columns the rows are those of the columns as given
    // times S (the same hypotheses), L S^-1 back, kept in the fit's digits,
    // but for an effect whose test adjusts for a column taken about a centre
    // and not for its reference (rml_centring_type2_given): those rows are
    // found on the columns as given, in the digits their X'V^-1X keeps.
    if (centred) {
      for (Hyp& h : out)
        if (!h.rows.empty()) in.centring->to_given_rows(h.rows.data(), h.k);
      const RmlCentring raw = rml_centring_raw(s);
      const std::vector<char> given = rml_centring_type2_given(raw, m);
      if (std::find(given.begin(), given.end(), 1) != given.end()) {
        const std::vector<Hyp> fit = out;
        std::vector<double> A(in.A), Tg, Dg;
        std::vector<int16_t> flagsg;
        in.centring->to_given_cross(A.data());
        sweep_test_copy(s, A, p, Tg, Dg, flagsg);
        rows_of(A, Tg, Dg, flagsg, -1);
        for (size_t e = 0; e < out.size(); ++e)
          if (!given[e]) out[e] = fit[e];
        // An effect no other contains is tested after every other: its
        // Type 2 hypothesis is its Type 3 one, whose rows the aliasing rows
        // carried back give in every digit (the columns as given lose it
        // where the covariates lie far from 0: g beside x*g, x beside x*z).
        std::vector<double> D3(D);
        given_alias(s, in, flags, D3);
        std::vector<double> second;
        for (int e = hasIntercept ? 1 : 0; e < m->n_effects; ++e) {
          if (!given[static_cast<size_t>(e)]) continue;
          bool contained = false;
          for (int f = 0; f < m->n_effects && !contained; ++f)
            contained = f != e && zlevefc(&m->effects[f], &m->effects[e]) == 1;
          if (contained) continue;
          second = D3;
          std::vector<int16_t> active3(flags);
          RmlHypWork work{m, second.data(), active3.data(), s->zeta, nullptr, nullptr, nullptr};
          out[static_cast<size_t>(e)] = from_rows(rmllevs(3, e, &work, s->groupPool), p);
        }
      }
    }
  } else {
    // The Type 3 hypotheses are those of the columns as given: their
    // aliasing rows carried back from the fit's columns.
    given_alias(s, in, flags, D);
    std::vector<double> second;
    for (int e = 0; e < m->n_effects; ++e) {
      second = D;
      active = flags;
      RmlHypWork work{m, second.data(), active.data(), s->zeta, nullptr, nullptr, nullptr};
      out[static_cast<size_t>(e)] = from_rows(rmllevs(3, e, &work, s->groupPool), p);
    }
  }
  return out;
}

bool is_listed(const RmlSubjectList* l, int effect) {
  for (int i = 0; l != nullptr && i < l->count; ++i)
    if (l->effectIndex[i] == effect) return true;
  return false;
}

// e's CLASS variables contained in those of random effect r merged with the
// SUBJECT= and GROUP= effects of the first RANDOM block listing r, and the
// same continuous variables.
bool contained(RmlState* s, const LevEffect& e, int r) {
  const LevModel* rm = s->randomModel;
  const RmlCovBlock* blk = nullptr;
  for (int bi = 0; bi < s->blockCount && blk == nullptr; ++bi) {
    const RmlCovBlock& b = s->covBlocks[bi];
    if (b.rSide) continue;
    for (int k = 0; k < b.effectCount; ++k)
      if (b.effects[k] == r) blk = &b;
  }
  std::vector<int32_t> vars(rm->effects[r].class_vars, rm->effects[r].class_vars + rm->effects[r].n_class);
  auto add = [&](const RmlSubjectList* l, int entry) {
    if (l == nullptr || entry < 0 || entry >= l->count) return;
    const LevEffect& x = rm->effects[l->effectIndex[entry]];
    vars.insert(vars.end(), x.class_vars, x.class_vars + x.n_class);
  };
  if (blk != nullptr) {
    add(s->randomSubjects, blk->subjectEntry);
    add(s->randomGroups, blk->groupEntry);
  }
  LevEffect merged = rm->effects[r];
  merged.n_crossed = static_cast<int32_t>(vars.size());
  merged.n_nested = 0;
  merged.n_class = static_cast<int32_t>(vars.size());
  merged.crossed = merged.class_vars = vars.data();
  const int c = zlevefc(&e, &merged);
  return c == -1 || c == 0;
}

// The between-subject and within-subject df and the between-within ddf of
// every effect.
void between_within(RmlState* s, const std::vector<double>& rank, int residualDf, std::vector<double>& ddf,
                    double* between, double* within) {
  const LevModel* m = s->fixedModel;
  const int E = m->n_effects;
  bool anySubject = false;
  for (int bi = 0; bi < s->blockCount; ++bi) anySubject = anySubject || s->covBlocks[bi].subjectEntry >= 0;
  auto isWithin = [&](int e) { return s->xVariesInSubject != nullptr && s->xVariesInSubject[e] != 0; };
  std::vector<double> cnt(static_cast<size_t>(E), 0.0);
  std::vector<int> grp(static_cast<size_t>(E), 0);
  if (!anySubject) {
    *between = residualDf;
    *within = 0;
  } else {
    double sum = 0;
    for (int e = 0; e < E; ++e)
      if (!isWithin(e)) sum += rank[static_cast<size_t>(e)];
    *between = s->nSubjects - sum;
    *within = residualDf - *between;
    for (int e = 0; e < E; ++e)
      cnt[static_cast<size_t>(e)] = s->xEffectSubjectCounts != nullptr ? s->xEffectSubjectCounts[e] : 0;
    int groups = 0;
    for (int e = 0; e < E; ++e) {
      if (!isWithin(e)) continue;
      bool related = false;
      for (int f = 0; f < e; ++f) {
        if (!isWithin(f) || cnt[static_cast<size_t>(f)] != cnt[static_cast<size_t>(e)]) continue;
        if (zlevefc(&m->effects[e], &m->effects[f]) == 999) continue;
        related = true;
        if (zlevefc(&m->effects[f], &m->effects[e]) == -1 && grp[static_cast<size_t>(f)] > 0)
          grp[static_cast<size_t>(e)] = -grp[static_cast<size_t>(f)];
        if (zlevefc(&m->effects[e], &m->effects[f]) == -1 && grp[static_cast<size_t>(f)] > 0) {
          grp[static_cast<size_t>(e)] = grp[static_cast<size_t>(f)];
          grp[static_cast<size_t>(f)] = -grp[static_cast<size_t>(f)];
        }
      }
      if (!related) grp[static_cast<size_t>(e)] = ++groups;
    }
    for (int e = 0; e < E; ++e) {
      if (!isWithin(e) || grp[static_cast<size_t>(e)] < 0) continue;
      for (int f = 0; f < E; ++f)
        if (f != e && isWithin(f) && grp[static_cast<size_t>(f)] >= 0 && zlevefc(&m->effects[f], &m->effects[e]) == -1)
          cnt[static_cast<size_t>(e)] -= cnt[static_cast<size_t>(f)];
    }
    for (int e = 0; e < E; ++e) {
      if (!isWithin(e) || grp[static_cast<size_t>(e)] < 0) continue;
      for (int g = 0; g < E; ++g)
        if (isWithin(g) && std::abs(grp[static_cast<size_t>(g)]) == std::abs(grp[static_cast<size_t>(e)]))
          cnt[static_cast<size_t>(e)] -= rank[static_cast<size_t>(g)];
    }
  }
  bool unstructuredOnly = s->blockCount == 1 && s->covBlocks[0].rSide &&
                          (s->covBlocks[0].type == kCovUN || s->covBlocks[0].type == kCovUNR) &&
                          s->covBlocks[0].groupEntry < 0 && !s->anyHeld;
  for (int e = 0; e < E; ++e) {
    double d = *between;
    if (anySubject && isWithin(e)) {
      if (unstructuredOnly) {
        d = *between;
      } else if (m->effects[e].n_cont > 0) {
        d = *within;
      } else {
        int rep = e;
        if (grp[static_cast<size_t>(e)] < 0)
          for (int f = 0; f < E; ++f)
            if (grp[static_cast<size_t>(f)] == -grp[static_cast<size_t>(e)]) rep = f;
        const double c = cnt[static_cast<size_t>(rep)];
        d = c <= *within ? c : *within;
      }
    }
    ddf[static_cast<size_t>(e)] = d;
  }
}

// The results of one effect's test, as one row of a tests table.
struct TestRow {
  double numDf, denDf, chiSq, fValue, probChiSq, ordC, probF, ordF;
  double aNum, aDen, aChi, aF, aProbChi, aProbF;
};

std::string title_text(int message, int type) {
  std::string t = message_text(message);
  const size_t at = t.find("%1d");
  if (at != std::string::npos) t.replace(at, 3, std::to_string(type));
  return t.substr(0, 50);
}

// variant 0: Tests<type>; 1: HLM<type> (McKeon); 2: HLPS<type> (Pillai-Samson).
void print_tests(RmlState* s, int type, const std::vector<int>& effects, const std::vector<TestRow>& rows,
                 int variant = 0) {
  const LevModel* m = s->fixedModel;
  size_t width = 1;
  for (int e : effects) width = std::max(width, std::strlen(m->effects[e].name));
  std::vector<char> cell(width + 1, ' ');
  TestRow r{};
  const std::string name = std::string(variant == 0 ? "Tests" : (variant == 1 ? "HLM" : "HLPS")) + std::to_string(type);
  table_begin_titled(s, name.c_str(), title_text(360 - variant, type));
  text_column(s, "Effect", 246, cell.data(), static_cast<int>(width));
  double_column(s, "NumDF", 362, &r.numDf);
  double_column(s, "DenDF", 256, &r.denDf);
  if (s->chisqTests) double_column(s, "ChiSq", 363, &r.chiSq);
  double_column(s, "FValue", 364, &r.fValue);
  if (s->chisqTests) {
    double_column(s, "ProbChiSq", 365, &r.probChiSq);
    if (s->ordOption) double_column(s, "OrdC", 366, &r.ordC);
  }
  double_column(s, "ProbF", 367, &r.probF);
  if (s->ordOption) double_column(s, "OrdF", 368, &r.ordF);
  if (s->anovaF && variant == 0) {
    double_column(s, "ANOVANumDF", 780, &r.aNum);
    double_column(s, "ANOVADenDF", 781, &r.aDen);
    if (s->chisqTests) double_column(s, "ANOVAChiSq", 784, &r.aChi);
    double_column(s, "ANOVAFValue", 782, &r.aF);
    if (s->chisqTests) double_column(s, "ANOVAProbChiSq", 785, &r.aProbChi);
    double_column(s, "ANOVAProbF", 783, &r.aProbF);
  }
  const std::string path = "Zoru.Remla." + name;
  table_open(s, path.c_str());
  for (size_t i = 0; i < effects.size(); ++i) {
    const char* nm = m->effects[effects[i]].name;
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), nm, std::min(width, std::strlen(nm)));
    r = rows[i];
    table_row(s);
  }
  table_close(s);
}

// Covariance parameters not at a bound and not held, the profiled residual
// variance included.
// The likelihood-ratio test against the null model (the start values) or
// the PARMS model.
void print_lrt(RmlState* s, int qfree) {
  RmlFit& f = *s->fit;
  ParsedStatement* last = nullptr;
  const int parms = rmlfst("PARMS", &last);
  const double f0 = f.initialObjective;
  if (f0 == 0 || !(s->nullModelTest || parms > 0) || s->method > 1) return;
  double df = qfree, chi = f0 - rml_m2_likelihood(s), prob = 1;
  if (parms == 0 || s->profileMode > 1) df -= 1;
  if (df < 0) df = 0;
  if (chi < 1e-8) chi = 0;
  if (chi != 0 && df != 0) prob = zpgx2(chi, static_cast<int>(df));
  table_begin(s, "LRT", parms > 0 ? 54 : 55);
  double_column(s, "DF", 262, &df);
  double_column(s, "ChiSq", 363, &chi);
  double_column(s, "ProbChiSq", 365, &prob);
  table_open(s, "Zoru.Remla.LRT");
  table_row(s);
  table_close(s);
}

// The information criteria of the IC option.
void print_ic(RmlState* s) {
  const RmlCriteria c = rml_criteria(s);
  double cells[7] = {c.fc, c.d, c.aic, c.aicc, c.hqic, c.bic, c.caic};
  const char* names[7] = {"Neg2LogLike", "Parms", "AIC", "AICC", "HQIC", "BIC", "CAIC"};
  table_begin(s, "InfoCrit", 450);
  for (int k = 0; k < 7; ++k) double_column(s, names[k], 451 + k, &cells[k]);
  table_open(s, "Zoru.Remla.InfoCrit");
  table_row(s);
  table_close(s);
}

// AsyCov (or AsyCorr): W by rows with the parameter names.
void print_asy(RmlState* s, const Inference& in, bool corr) {
  const int q = in.q;
  std::vector<double> W(in.W), alone(in.alone);
  // Random columns taken about a centre: W of the parameters as given.
  if (const RmlZMap zmap = rml_zmap(s); zmap.active() && alone.size() >= static_cast<size_t>(q)) {
    const std::vector<double> theta = rml_natural_theta(s, q);
    zmap.to_given_cov(W.data(), q, theta.data());
    alone = zmap.to_given_alone(alone.data(), q, theta.data());
  }
  const double t = s->pdTol;
  // A variance counts as 0 below pdTol times the variance the estimate
  // would have alone, a covariance below pdTol times the product of the
  // two standard errors: both in the parameters' own units (an absolute
  // pdTol read the whole table as 0 on a response in small units).
  std::vector<double> sd(static_cast<size_t>(q), 0.0);
  for (int i = 0; i < q; ++i) {
    const double v = W[static_cast<size_t>(pk(i, i))];
    const double a = static_cast<size_t>(i) < alone.size() ? alone[static_cast<size_t>(i)] : 0.0;
    if (v > t * a) sd[static_cast<size_t>(i)] = std::sqrt(v);
  }
  if (corr) {
    for (int i = 0; i < q; ++i) {
      const double r = sd[static_cast<size_t>(i)];
      if (r == 0) {
        for (int j = 0; j < q; ++j) W[static_cast<size_t>(pk(i, j))] = 0;
        continue;
      }
      for (int j = 0; j < q; ++j)
        if (j != i) W[static_cast<size_t>(pk(i, j))] /= r;
      W[static_cast<size_t>(pk(i, i))] = 1;
    }
  }
  std::vector<std::string> names(static_cast<size_t>(q));
  size_t width = 1;
  for (int i = 0; i < q; ++i) {
    names[static_cast<size_t>(i)] = rmlnamc(s, i);
    width = std::max(width, names[static_cast<size_t>(i)].size());
  }
  std::vector<char> cell(width + 1, ' ');
  std::vector<double> row(static_cast<size_t>(q) + 1);
  const char* name = corr ? "AsyCorr" : "AsyCov";
  table_begin(s, name, corr ? 2 : 1);
  double_column(s, "Row", 245, &row[0]);
  text_column(s, "CovParm", 226, cell.data(), static_cast<int>(width));
  for (int j = 0; j < q; ++j) {
    const std::string c = "CovP" + std::to_string(j + 1);
    double_column_arg(s, c.c_str(), 573, j + 1, &row[static_cast<size_t>(j) + 1]);
  }
  table_open(s, corr ? "Zoru.Remla.AsyCorr" : "Zoru.Remla.AsyCov");
  for (int i = 0; i < q; ++i) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), names[static_cast<size_t>(i)].data(), names[static_cast<size_t>(i)].size());
    row[0] = i + 1;
    for (int j = 0; j < q; ++j) {
      const double v = W[static_cast<size_t>(pk(i, j))];
      const double size = sd[static_cast<size_t>(i)] * sd[static_cast<size_t>(j)];
      row[static_cast<size_t>(j) + 1] = size == 0 || std::fabs(v) < t * (corr ? 1.0 : size) ? 0.0 : v;
    }
    table_row(s);
  }
  table_close(s);
}

}  // namespace

std::vector<double> rml_fit_rows(const Inference& in, const double* L, int k) {
  std::vector<double> out(L, L + static_cast<size_t>(k) * in.p);
  if (in.centring != nullptr && in.centring->active()) in.centring->to_fit_rows(out.data(), k);
  return out;
}

void rml_request(RmlState* s, const Inference& in, RmlLinComb* r) {
  std::memset(r, 0, sizeof *r);
  r->nCols = in.p;
  r->covB = const_cast<double*>(in.C.data());
  r->beta = const_cast<double*>(in.b.data());
  r->ordinates = s->ordOption;
  // The kernel's tests are relative (a row's variance against its largest
  // value given C's diagonal, L C L' pivots against their diagonal): pdTol,
  // lowered with the data's variance scale below 1 for its absolute ones.
  r->tol = s->pdTol * std::min(1.0, rml_variance_scale(s));
  r->maxDdf = in.maxDdf;
  if (in.derivs) {
    r->nCovParm = in.q;
    r->dStride = s->xPackedSize;
    r->asyCov = const_cast<double*>(in.W.data());
    r->dCov = const_cast<double*>(in.P.data());
    if (!in.adjusted.empty()) r->adjCov = const_cast<double*>(in.adjusted.data());
  }
}

void rml_inference(RmlState* s) {
  RmlFit& f = *s->fit;
  LevModel* m = s->fixedModel;
  const int p = s->nFixedCols;
  const bool anyType = s->test1 || s->test2 || s->test3 || s->showE1 || s->showE2 || s->showE3;
  s->coefTableCount = 0;
  if (m == nullptr || f.xvyFinal.size() < static_cast<size_t>(s->xPackedSize)) {
    if (rml_covparms_need_w(s)) {
      rml_covparms(s, nullptr);
      rml_fit_statistics(s);
    }
    if (s->solutionR) rml_solution_r(s);
    return;
  }
  if (s->logNote) xpmlog(337, 37);
  Inference in;
  in.p = p;
  const size_t pp = static_cast<size_t>(s->xPackedSize);
  in.A.assign(f.xvyFinal.begin(), f.xvyFinal.begin() + static_cast<long>(pp));
  // A fit that started from cross-products swept over the fixed columns
  // has zero rows for the aliased columns of X'V^-1X; each such column is
  // the same combination of the kept ones as in X, which the unweighted
  // X'X gives, so the rows are formed again: A = T A T'.
  if (s->crossTotal != nullptr && s->crossTotalLen >= s->xPackedSize) {
    bool zeroed = false;
    for (int i = 0; i < p; ++i)
      zeroed = zeroed || (in.A[static_cast<size_t>(pk(i, i))] == 0 && s->crossTotal[pk(i, i)] != 0);
    if (zeroed) {
      std::vector<double> XX(s->crossTotal, s->crossTotal + s->xPackedSize), T, D;
      std::vector<int16_t> kept;
      sweep_test_copy(s, XX, p, T, D, kept);
      std::vector<double> full(static_cast<size_t>(p) * p, 0.0), out(pp, 0.0);
      auto t = [&](int i, int j) {
        if (kept[static_cast<size_t>(i)]) return i == j ? 1.0 : 0.0;
        return kept[static_cast<size_t>(j)] ? D[static_cast<size_t>(j) * p + i] : 0.0;
      };
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) {
          double sum = 0;
          for (int m = 0; m < p; ++m) sum += t(i, m) * in.A[static_cast<size_t>(pk(m, j))];
          full[static_cast<size_t>(i) * p + j] = sum;
        }
      for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
          double sum = 0;
          for (int m = 0; m < p; ++m) sum += full[static_cast<size_t>(i) * p + m] * t(j, m);
          out[static_cast<size_t>(pk(i, j))] = sum;
        }
      in.A = out;
    }
  }
  const double s2 = s->profileMode > 1 ? s->sigma2 : 1.0;
  // The fit's aliased columns stay aliased in C and in the rank of X.
  if (s->logNote) xpmlog(337, 9);
  in.C = in.A;
  rml_zero_aliased(s, in.C.data(), p);
  {
    std::vector<char> status(static_cast<size_t>(p) + 1, '0');
    std::vector<double> work(static_cast<size_t>(p) + 1), diag(static_cast<size_t>(p) + 1);
    rmlswp(in.C.data(), 0, p, p, status.data(), work.data(), diag.data(), s->sweepTol, nullptr, 1);
    for (double& v : in.C) v *= s2;
  }
  in.b.assign(f.beta.begin(), f.beta.begin() + p);
  // The fit ran on the responses less the data pass's shift; the intercept
  // (column 0), or the columns that stand for it, take it back, and every
  // estimate formed from b with it.
  for (int i = 0; i < p; ++i) in.b[static_cast<size_t>(i)] += rml_column_shift(s, i);
  // The change of the columns' parametrization the fit ran on, its aliased
  // references replaced by the kept columns they equal.
  {
    RmlCentring c = rml_centring_raw(s);
    if (c.active()) {
      std::vector<double> T, D;
      std::vector<int16_t> flags;
      sweep_test_copy(s, in.A, p, T, D, flags);
      rml_centring_expand(c, p, flags.data(), D.data());
    }
    f.centring = std::move(c);
    in.centring = &f.centring;
  }
  in.maxDdf = f.nStar;
  // Residual df N - rank X.
  {
    std::vector<double> Lf = in.A;
    rml_zero_aliased(s, Lf.data(), p);
    int rank = 0;
    for (int i = 0; i < p; ++i) {
      const double d = std::fabs(in.A[static_cast<size_t>(pk(i, i))]);
      zchol(i, Lf.data(), d != 0 ? s->cholTol * d : s->cholTol);
      if (Lf[static_cast<size_t>(pk(i, i))] > 0) ++rank;
    }
    in.residualDf = std::max(0, s->nObsUsed - rank);
  }
  // Under the containment method with random effects the residual df is
  // N - rank [X Z], for every later user: the tests of effects no random
  // effect contains, the random solutions, OUTP= and OUTPM=, and ESTIMATE
  // and CONTRAST.
  std::vector<double> contrib;
  bool haveContrib = false;
  if (s->ddfm == 0 && s->modelKind != 0 && s->randomModel != nullptr && s->randomBlocks > 0) {
    int residXZ = 0;
    if (rml_containment_ranks(s, contrib, &residXZ)) {
      haveContrib = true;
      in.residualDf = residXZ;
    }
  }
  const bool computed = s->ddfm == 2 || s->ddfm == 4;
  // The empirical (sandwich) covariance C M C, M the sum over the subjects
  // of X'V^-1 r r'V^-1 X, from the same pass.
  const bool empirical = s->empirical != 0;
  if (empirical) f.empiricalMiddle.assign(pp, 0.0);
  if (computed || s->anovaF || s->asyCov || s->asyCorr || empirical || rml_covparms_need_w(s))
    in.derivs = derivatives(s, in, s->ddfm == 4, in.adjusted);
  if (rml_covparms_need_w(s)) {
    rml_covparms(s, in.derivs ? in.W.data() : nullptr, in.derivs ? in.alone.data() : nullptr);
    rml_fit_statistics(s);
  }
  if (empirical && in.derivs) unrotate(f.xvySwept.data(), f.empiricalMiddle.data(), p, 1.0, in.C.data());
  f.empiricalMiddle.clear();
  in.Cgiven = in.C;
  in.bGiven = in.b;
  if (in.centring->active()) {
    in.centring->to_given_cov(in.Cgiven.data());
    in.centring->to_given_beta(in.bGiven.data());
  }
  print_lrt(s, rml_free_parameters(s));
  if (s->icTable) print_ic(s);
  if (in.derivs && s->nCovParms > 0) {
    if (s->asyCov) print_asy(s, in, false);
    if (s->asyCorr) print_asy(s, in, true);
  }
  if (s->outpRequested || s->outpmRequested)
    rml_outp(s, in, in.derivs ? (s->ddfm == 4 ? 1 : (s->ddfm == 2 ? 2 : 0)) : 0);
  if (s->mmeq || s->mmeqSol) rml_mme_tables(s, in);
  // "SolutionR" after the fixed-effect tables; under Satterthwaite or
  // Kenward-Roger each prediction has its own df.
  auto solutionR = [&]() {
    if (!s->solutionR) return;
    const int method = in.derivs ? (s->ddfm == 4 ? 1 : (s->ddfm == 2 ? 2 : 0)) : 0;
    std::vector<double> grad;
    if (method != 0) grad = rml_random_gradients(s, in);
    RmlRandomDf df;
    df.residualDf = in.residualDf;
    if (!grad.empty() && grad.size() == f.randomSolution.size() * static_cast<size_t>(in.q)) {
      df.method = method;
      df.q = in.q;
      df.maxDdf = in.maxDdf;
      df.W = in.W.data();
      df.grad = grad.data();
    }
    rml_solution_r(s, &df);
  };
  if (p == 0 || (!anyType && !s->lsmeansRequested && !s->contrastRequested && !s->solutionF && !s->printCovB && !s->printCorrB &&
                 !s->printCovBI)) {
    solutionR();
    return;
  }

  // Hypothesis rows; the last type computed gives each effect its rank.
  const bool hasIntercept = (m->flags & kLevNoInt) == 0;
  const int E = m->n_effects;
  std::vector<Hyp> hyp[3];
  std::vector<double> rank(static_cast<size_t>(E), 0.0);
  const bool want[3] = {s->test1 || s->showE1, s->test2 || s->showE2, s->test3 || s->showE3};
  const bool print[3] = {s->test1 != 0, s->test2 != 0, s->test3 != 0};
  const bool showE[3] = {s->showE1 != 0, s->showE2 != 0, s->showE3 != 0};
  if (want[0]) {
    if (s->logNote) xpmlog(337, 374);
    hyp[0] = type1(s, in);
  }
  if ((want[1] || want[2]) && s->logNote) xpmlog(337, 375);
  if (want[1]) {
    if (s->logNote) xpmlog(337, 376);
    hyp[1] = type23(s, in, 2, hasIntercept);
  }
  if (want[2]) {
    if (s->logNote) xpmlog(337, 377);
    hyp[2] = type23(s, in, 3, hasIntercept);
  }
  // The Type 1 rows are found over the fit's columns (the same hypotheses):
  // they are shown and kept over the columns as given.
  if (!in.centring->refs_after())
    for (Hyp& h : hyp[0])
      if (!h.rows.empty()) in.centring->to_given_rows(h.rows.data(), h.k);
  for (int t = 0; t < 3; ++t)
    if (!hyp[t].empty())
      for (int e = 0; e < E; ++e) rank[static_cast<size_t>(e)] = hyp[t][static_cast<size_t>(e)].k;

  // Between-within quantities (the df method and the HLM/HLPS tests).
  std::vector<double> bw(static_cast<size_t>(E));
  double between = 0, within = 0;
  if (s->ddfm == 1 || s->hlm || s->hlps) between_within(s, rank, in.residualDf, bw, &between, &within);
  // Per-effect denominator df.
  std::vector<double> ddf(static_cast<size_t>(E), static_cast<double>(in.residualDf));
  if (haveContrib) {
    const LevModel* rm = s->randomModel;
    for (int e = 0; e < E; ++e) {
      double d = s->nObsUsed;
      bool any = false;
      for (int r = 0; r < rm->n_effects; ++r) {
        if (is_listed(s->randomSubjects, r) || is_listed(s->randomGroups, r)) continue;
        bool inBlock = false;
        for (int bi = 0; bi < s->blockCount; ++bi)
          for (int k = 0; !s->covBlocks[bi].rSide && k < s->covBlocks[bi].effectCount; ++k)
            inBlock = inBlock || s->covBlocks[bi].effects[k] == r;
        if (!inBlock || !contained(s, m->effects[e], r)) continue;
        any = true;
        d = std::min(d, contrib[static_cast<size_t>(r)]);
      }
      ddf[static_cast<size_t>(e)] = any ? d : in.residualDf;
    }
  } else if (s->ddfm == 1) {
    ddf = bw;
  } else if (computed) {
    std::fill(ddf.begin(), ddf.end(), 0.0);
  }
  // DDF= values in effect order (the intercept only with INTERCEPT).
  {
    int k = 0;
    for (int e = 0; e < E; ++e) {
      if (e == 0 && hasIntercept && !s->interceptTest) continue;
      if (k < s->ddfCount && s->ddfValues != nullptr && !qor_is_missing(s->ddfValues[k]))
        ddf[static_cast<size_t>(e)] = s->ddfValues[k];
      ++k;
    }
  }
  for (double& d : ddf) d = std::max(0.0, d);

  in.ddf = ddf;
  in.method = in.derivs ? (s->ddfm == 4 ? 1 : (s->ddfm == 2 ? 2 : 0)) : 0;
  // Tests, unless the model has only the intercept.
  if (!(p == 1 && hasIntercept && !s->interceptTest)) {
    std::vector<int> effects;
    for (int e = 0; e < E; ++e)
      if (!(e == 0 && hasIntercept && !s->interceptTest)) effects.push_back(e);
    RmlLinComb r;
    rml_request(s, in, &r);
    r.anovaF = s->anovaF;
    r.chiSq = s->chisqTests;
    // The estimable functions (E1, E2, E3), effect by effect.
    for (int e : effects)
      for (int t = 0; t < 3; ++t) {
        if (!showE[t] || hyp[t].empty()) continue;
        Hyp& h = hyp[t][static_cast<size_t>(e)];
        LevLMatrix L{m, static_cast<int32_t>(h.rows.size() / static_cast<size_t>(p)), h.rows.data()};
        rmloutl(s, &L, message_text(371 + t), m->effects[e].name, rml_fixed_cov(in, s->nFixedCols));
      }
    for (int t = 0; t < 3; ++t) {
      if (hyp[t].empty() || !print[t]) continue;
      std::vector<TestRow> rows;
      for (int e : effects) {
        HypRequest hr;
        hr.set(&r, hyp[t][static_cast<size_t>(e)], p, in.ddf[static_cast<size_t>(e)], in.method);
        rml_prior_keep(s, kKeptType1 + t, r.coef, r.nRows);
        rml_lif_given(&r, in.centring);
        if (in.method != 0) in.ddf[static_cast<size_t>(e)] = r.denDf;
        rows.push_back({r.numDf, r.denDf, r.chiSqValue, r.stat, r.probChiSq, r.ordChiSq, r.prob, r.ordStat, r.anovaNumDf,
                        r.anovaDenDf, rml_anova_chisq(&r), r.anovaFValue, r.anovaProbChiSq, r.anovaProbF});
      }
      print_tests(s, t + 1, effects, rows);
      // Hotelling-Lawley approximations of the within-subject effects.
      for (int variant = 1; variant <= 2; ++variant) {
        if (!(variant == 1 ? s->hlm : s->hlps)) continue;
        int order = 0;
        for (int bi = 0; bi < s->blockCount; ++bi)
          if (s->covBlocks[bi].rSide && (s->covBlocks[bi].type == kCovUN || s->covBlocks[bi].type == kCovUNR))
            order = s->covBlocks[bi].dimension;
        std::vector<int> inside;
        std::vector<TestRow> hrows;
        for (int e : effects) {
          if (s->xVariesInSubject == nullptr || !s->xVariesInSubject[e]) continue;
          HypRequest hr;
          hr.set(&r, hyp[t][static_cast<size_t>(e)], p, in.ddf[static_cast<size_t>(e)], in.method);
          r.hotelling = 1;
          r.hlps = variant == 2;
          r.hlDim = order;
          r.hlN = between;
          r.anovaF = 0;
          rml_lif_given(&r, in.centring);
          inside.push_back(e);
          hrows.push_back({r.numDf, r.denDf, r.chiSqValue, r.stat, r.probChiSq, r.ordChiSq, r.prob, r.ordStat, 0, 0, 0, 0, 0, 0});
        }
        r.hotelling = 0;
        r.anovaF = s->anovaF;
        print_tests(s, t + 1, inside, hrows, variant);
      }
    }
  }
  rml_solution_f(s, in);
  solutionR();
  if (s->lsmeansRequested || s->contrastRequested) {
    std::vector<double> T;
    sweep_test_copy(s, in.A, in.p, T, in.alias, in.swept);
    given_alias(s, in, in.swept, in.alias);
    if (s->contrastRequested) rml_contrasts(s, in);
    if (s->lsmeansRequested) rml_lsmeans(s, in);
  }
}
