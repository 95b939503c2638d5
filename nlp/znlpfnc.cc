// Feasibility restoration: moves x towards the region of the bounds, the
// linear and the nonlinear constraints by damped Gauss-Newton steps on half
// the sum of squared violations, with a modified Cholesky factor of the
// Gauss-Newton matrix and a ridge that grows while no descent is found.
#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/services.h"
#include "nlp/nlpint.h"

using namespace nlp;

namespace {

// znlpfnc drives the search through Restore: funhes measures the violations at x and, on request,
// fills the gradient and H, znlpchm factors a ridged copy of H, and armijo tries steps along the
// solved direction. Symmetric matrices are stored as packed lower triangles by rows, so an index
// needs i >= j, and pk(n, 0) = n(n+1)/2 is the storage size. All parts share x, x0, dir and grad
// of the problem, so x0 and dir must be set before armijo runs. Trial points overwrite x, V and S,
// but leave grad and H for another try with a larger ridge.
size_t pk(int i, int j) { return static_cast<size_t>(i) * (i + 1) / 2 + static_cast<size_t>(j); }

double norm(int n, const double* v) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

struct Restore {
  NlpProblem* p;
  int n;
  // H keeps the unridged matrix of the current point; H2 is the working copy that the
  // factorization destroys.
  std::vector<double> H, H2;
  // V is the largest single violation and S the sum of squares at the point last measured. Steps
  // are accepted on S, while the final result is judged on V.
  double V = 0.0, S = 0.0;

  // The violation measure at x: 1 some constraint violated, 0 none, -1 the
  // constraint values failed, -2 their Jacobian failed. With deriv also
  // the gradient of half the sum of squares (grad) and the Gauss-Newton
  // matrix H.
  int funhes(bool deriv) {
    PhaseScope ph(p, deriv ? 10.0 : 11.0);
    const double t = p->lceps;
    V = 0.0, S = 0.0;
    int count = 0;
    if (deriv) {
      std::fill(p->grad, p->grad + n, 0.0);
      std::fill(H.begin(), H.end(), 0.0);
    }
    // A violated constraint with signed residual r and gradient g (null: a
    // unit vector at coordinate unit, negated when neg).
    auto add = [&](double r, const double* g, int unit, bool neg) {
      const double v = std::fabs(r);
      ++count, S += v * v, V = std::max(V, v);
      if (!deriv) return;
      if (g == nullptr) {
        // The residual u - x falls as x grows, so its gradient is -1 and the contribution is -r.
        // With u = 1 and x = 3, r = -2 adds +2, and a step against the gradient lowers x.
        p->grad[unit] += neg ? -r : r;
        H[pk(unit, unit)] += 1.0;
        return;
      }
      for (int a = 0; a < n; ++a) {
        p->grad[a] += r * g[a];
        for (int b = 0; b <= a; ++b) H[pk(a, b)] += g[a] * g[b];
      }
    };
    if (p->bounds != 0)
      for (int i = 0; i < n; ++i) {
        const double x = p->x[i], l = p->lower[i], u = p->upper[i];
        // Status 2 treats the variable as an equality at its lower bound, so a deviation either
        // way counts and the upper bound is not looked at.
        if (p->bstat != nullptr && p->bstat[i] == 2) {
          if (std::fabs(x - l) > std::fabs(l) * t) add(x - l, nullptr, i, false);
          continue;
        }
        if (l > -kDblMax && x - l < -(std::fabs(l) + 1.0) * t) add(x - l, nullptr, i, false);
        if (u < kDblMax && u - x < -(std::fabs(u) + 1.0) * t) add(u - x, nullptr, i, true);
      }
    if (p->lincon != 0 && p->lcrowfn != nullptr) {
      std::vector<double> a(static_cast<size_t>(n));
      for (int i = 0; i < p->nlc; ++i) {
        p->lcrowfn(p->lswork, i, a.data());
        const double b = p->lcrhs[i];
        double r = -b;
        for (int j = 0; j < n; ++j) r += a[j] * p->x[j];
        // The first nlceq rows are equalities; the others require a'x >= b, so only a negative
        // residual counts. For b = 3 and a'x = 1, r = -2 and v = 2, compared with 4t.
        const double v = i < p->nlceq ? std::fabs(r) : std::max(0.0, -r);
        if (v > (std::fabs(b) + 1.0) * t) add(r, a.data(), 0, false);
      }
    }
    if (p->nlcon != 0 && p->nnlc > 0) {
      NlpReportSpec* R = p->rspec;
      NlpFn con = R != nullptr && R->confn2 != nullptr ? R->confn2 : p->confn;
      if (con == nullptr) {
        // Without a constraint function the objective function is called in its place, with
        // evalkind set to 1 beforehand.
        p->evalkind = 1;
        con = p->objfn;
      }
      if (con(p) != 0 || p->evalfail != 0.0) return -1;
      if (deriv) {
        NlpFn jac = R != nullptr && R->conjacfn2 != nullptr ? R->conjacfn2 : p->conjacfn;
        const int rc = jac != nullptr ? jac(p) : znlpfcj(p);
        if (rc != 0 || p->evalfail != 0.0) return -2;
      }
      for (int k = 0; k < p->nnlc; ++k) {
        const double c = p->nlcval[k];
        const double v = k < p->nnlceq ? std::fabs(c) : std::max(0.0, -c);
        if (v > t) add(c, deriv ? p->nlcjac + static_cast<size_t>(k) * n : nullptr, 0, false);
      }
    }
    return count > 0 ? 1 : 0;
  }

  // Step search on the measure along dir from x0: 0 feasible, 1 a lower
  // measure, -1 no usable component, -2 no decrease to the smallest step.
  int armijo(double S0) {
    const double* x0 = p->x0;
    const double* d = p->dir;
    double amin = kDblMax;
    for (int i = 0; i < n; ++i) {
      // amin becomes the smallest step at which some component still changes by about 1e-14 of its
      // size; components with a negligible direction are left out.
      const double di = std::fabs(d[i]), e = std::fabs(x0[i]) * 1.110223024625157e-14;
      if (di > std::max(1.491668147e-154, 1.491668147e-154 * e)) amin = std::min(amin, e / di);
    }
    if (amin == kDblMax) return -1;
    auto at = [&](double a) {
      for (int i = 0; i < n; ++i) p->x[i] = x0[i] + a * d[i];
      return funhes(false);
    };
    double alpha = 1.0, Sprev = S0, good = -1.0, Sgood = S0;
    for (;;) {
      const int rc = at(alpha);
      if (rc == 0) return 0;
      // Doubling goes on while each trial improves on the one before. With S0 = 8 and S = 4, 3, 5
      // at steps 1, 2, 4, it stops at 4 and keeps 2. A failed evaluation ends it too.
      if (rc < 0 || !(S < (1.0 - 1.110223024625157e-14) * Sprev)) break;
      good = alpha, Sgood = S, Sprev = S;
      alpha *= 2.0;
    }
    if (good > 0.0) {
      // The last trial left x at the rejected longer step, so x must be put back to the best one.
      at(good);
      S = Sgood;
      return 1;
    }
    alpha = good > 0.0 ? alpha : 0.5;
    for (;;) {
      const int rc = at(alpha);
      if (rc == 0) return 0;
      // Backtracking tries 0.5, 0.05, 0.005 and so on, here against S0. A failed evaluation just
      // shortens the step, and the step is tested before the amin check, so the last one is still
      // tried.
      if (rc > 0 && S < (1.0 - 1.110223024625157e-14) * S0) return 1;
      if (alpha <= amin) return -2;
      alpha *= 0.1;
    }
  }
};

}  // namespace

// Modified Cholesky factorization (Gill and Murray) of the packed matrix A
// in place; returns the largest amount added to a diagonal element.
extern "C" double znlpchm(int n, double delta, double* A) {
  double gamma = kEps, xi = 0.0;
  for (int i = 0; i < n; ++i) {
    gamma = std::max(gamma, std::fabs(A[pk(i, i)]));
    for (int j = 0; j < i; ++j) xi = std::max(xi, std::fabs(A[pk(i, j)]));
  }
  if (n > 1) xi /= std::sqrt(static_cast<double>(n) * n - 1.0);
  // beta2 bounds the squared off-diagonal elements of the factor; starting gamma at kEps keeps it
  // positive for a zero matrix.
  const double beta2 = std::max(gamma, xi);
  double added = 0.0;
  std::vector<double> d(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    double theta = 0.0;
    for (int i = j + 1; i < n; ++i) {
      double s = A[pk(i, j)];
      for (int k = 0; k < j; ++k) s -= A[pk(i, k)] * A[pk(j, k)] / d[k];
      // Until the final loop the column holds the factor elements times d[j], not yet scaled,
      // which is why the products above divide by d[k].
      A[pk(i, j)] = s;
      theta = std::max(theta, std::fabs(s));
    }
    const double ajj = A[pk(j, j)];
    // The pivot is raised until it is positive and theta * theta / d[j] stays within beta2. For
    // diagonal 1, 1 and off-diagonal 2, beta2 is about 1.155, so the first pivot becomes 4 / 1.155
    // = 3.46 and 2.46 is added.
    d[j] = std::max({std::fabs(ajj), delta, theta * theta / beta2});
    added = std::max(added, d[j] - ajj);
    A[pk(j, j)] = d[j];
    for (int i = j + 1; i < n; ++i) A[pk(i, i)] -= A[pk(i, j)] * A[pk(i, j)] / d[j];
  }
  for (int j = 0; j < n; ++j) {
    // Dividing by the root of the pivot turns the unscaled columns into L with A plus the added
    // diagonal = L L'.
    const double r = std::sqrt(A[pk(j, j)]);
    A[pk(j, j)] = r;
    for (int i = j + 1; i < n; ++i) A[pk(i, j)] /= r;
  }
  return added;
}

// Returns 0 when feasible, or 3 when the largest violation fell below its entry value, with x left
// at the improved point. Negative codes put the entry x back: -1 the first evaluation failed, -3
// the step limit or a failed evaluation after a step, -5 no usable direction.
extern "C" int znlpfnc(NlpProblem* p, int mode) {
  if (p->bounds == 0 && p->lincon == 0 && p->nlcon == 0) return 0;
  const int n = p->n, limit = mode != 0 ? 20 : 10;
  Restore R{p, n, {}, {}};
  R.H.assign(pk(n, 0), 0.0);
  R.H2.assign(pk(n, 0), 0.0);
  std::vector<double> entry(p->x, p->x + n);
  auto fail = [&](int code) {
    std::copy(entry.begin(), entry.end(), p->x);
    return code;
  };
  int rc = R.funhes(true);
  if (rc < 0) return fail(-1);
  if (rc == 0) return 0;
  const double V0 = R.V;
  const double singular = p->singular > 0.0 ? p->singular : 1e-8;
  for (int k = 0;;) {
    std::copy(p->x, p->x + n, p->x0);
    // Saved here because the trials in armijo overwrite R.S and R.V.
    const double S0 = R.S, Vx0 = R.V;
    double ridge = 0.0;
    bool solve = true;
    bool next = false;
    while (!next) {
      // The factor of the ridged Gauss-Newton matrix.
      R.H2 = R.H;
      if (ridge > 0.0)
        for (int i = 0; i < n; ++i) R.H2[pk(i, i)] += ridge;
      // Taking over the amount the factorization added makes later growth start from there: 0.5
      // added gives a ridge of 2 on the next try.
      ridge = std::max(ridge, znlpchm(n, singular, R.H2.data()));
      for (int i = 0; i < n; ++i) p->dir[i] = -p->grad[i];
      if (solve) {
        // L L' d = -g.
        double* d = p->dir;
        for (int i = 0; i < n; ++i) {
          for (int j = 0; j < i; ++j) d[i] -= R.H2[pk(i, j)] * d[j];
          d[i] /= R.H2[pk(i, i)];
        }
        for (int i = n - 1; i >= 0; --i) {
          for (int j = i + 1; j < n; ++j) d[i] -= R.H2[pk(j, i)] * d[j];
          d[i] /= R.H2[pk(i, i)];
        }
        for (int i = 0; i < n && solve; ++i)
          if (!std::isfinite(d[i])) solve = false;
        // A solution that is not finite is replaced by steepest descent, which stays in force for
        // this point; if that fails as well, the search ends.
        if (!solve)
          for (int i = 0; i < n; ++i) p->dir[i] = -p->grad[i];
      }
      const double s = dotprd(n, p->dir, p->grad);
      const double dn = norm(n, p->dir);
      // A vanishing direction means there is no descent left from this point, even though
      // constraints are still violated.
      if (dn <= kDblMin) return Vx0 < V0 ? 3 : fail(-5);
      bool grow = false;
      if (s > 0.0) {
        if (!solve) {
          std::copy(p->x0, p->x0 + n, p->x);
          return Vx0 < V0 ? 3 : fail(-5);
        }
        grow = true;
      } else {
        const double xn = norm(n, p->x0);
        // Overlong steps are cut to length 10: dn = 500 with xn = 2 divides by 50.
        if (dn / 10.0 > std::max(1.0, xn))
          for (int i = 0; i < n; ++i) p->dir[i] /= dn / 10.0;
        const int a = R.armijo(S0);
        if (a == 0) return 0;
        if (a == 1) {
          ++k;
          rc = R.funhes(true);
          if (rc < 0) {
            std::copy(p->x0, p->x0 + n, p->x);
            // The measure is taken again at x0, since R.V belongs to the failed point.
            return R.funhes(false) >= 0 && R.V < V0 ? 3 : fail(-3);
          }
          if (rc == 0) return 0;
          if (k >= limit) return R.V < V0 ? 3 : fail(-3);
          next = true;
          continue;
        }
        if (!solve) {
          std::copy(p->x0, p->x0 + n, p->x);
          return Vx0 < V0 ? 3 : fail(-5);
        }
        std::copy(p->x0, p->x0 + n, p->x);
        grow = true;
      }
      if (grow) {
        ridge = ridge == 0.0 ? 0.0001 : 4.0 * ridge;
        // Once the ridge nears overflow, the next pass uses the plain negative gradient.
        if (ridge >= 1.7976931348623157e298) solve = false;
      }
    }
  }
}
