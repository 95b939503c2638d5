// A banded convex quadratic for the quadratic technique's dense and sparse
// forms: Q has 4 on the diagonal, -1 on the first and -0.5 on the fifth
// subdiagonal; the linear term puts the unconstrained minimiser at t_i =
// 0.5 + 0.3 sin(i) except at three spikes of 1.5 (at the quarters, cut by an
// upper bound of 1) and one dip of -0.4 (at an eighth, cut by a lower bound
// of 0). Optional linear constraints A x >= b over quarters of q = n/4
// entries: the balance of the even and odd entries of the last quarter (an
// equality, the first row), the sums over the first three quarters at most
// 0.4 q, 0.4 q and 0.44 q, and the first half's sum at most `half` q.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "nlp/znlp.h"
#include "tests/nlp/nlp_harness.h"

namespace nlp_test {

struct BandQp {
  int n;
  std::vector<int> colptr, rows;  // lower triangle by columns
  std::vector<double> vals, lin;
  std::vector<std::vector<double>> A;
  std::vector<double> b;

  // amp: the amplitude of the sine in the minimiser (0.3 keeps it inside
  // the box [0, 1] but for the spikes; 0.8 puts about 40 % outside).
  explicit BandQp(int nn = 2000, double amp = 0.3) : n(nn) {
    colptr.push_back(0);
    for (int c = 0; c < n; ++c) {
      rows.push_back(c), vals.push_back(4.0);
      if (c + 1 < n) rows.push_back(c + 1), vals.push_back(-1.0);
      if (c + 5 < n) rows.push_back(c + 5), vals.push_back(-0.5);
      colptr.push_back(static_cast<int>(rows.size()));
    }
    std::vector<double> t(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) t[i] = 0.5 + amp * std::sin(i);
    t[n / 4] = t[n / 2] = t[3 * n / 4] = 1.5;
    t[n / 8] = -0.4;
    lin.assign(static_cast<size_t>(n), 0.0);
    mul(t.data(), lin.data());
    for (double& v : lin) v = -v;
  }
  // Adds the linear constraints described above.
  void add_constraints(double half) {
    const int q = n / 4;
    std::vector<double> eq(static_cast<size_t>(n), 0.0);
    for (int i = 3 * q; i < n; ++i) eq[i] = i % 2 == 0 ? 1.0 : -1.0;
    A.push_back(eq), b.push_back(0.0);
    const double cap[3] = {0.4, 0.4, 0.44};
    for (int k = 0; k < 3; ++k) {
      std::vector<double> a(static_cast<size_t>(n), 0.0);
      for (int i = q * k; i < q * (k + 1); ++i) a[i] = -1.0;
      A.push_back(a), b.push_back(-cap[k] * q);
    }
    std::vector<double> a(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < 2 * q; ++i) a[i] = -1.0;
    A.push_back(a), b.push_back(-half * q);
  }
  void mul(const double* v, double* y) const {
    std::fill(y, y + n, 0.0);
    for (int c = 0; c < n; ++c)
      for (int k = colptr[c]; k < colptr[c + 1]; ++k) {
        y[rows[k]] += vals[k] * v[c];
        if (rows[k] != c) y[c] += vals[k] * v[rows[k]];
      }
  }
  double value(const double* x) const {
    std::vector<double> qx(static_cast<size_t>(n));
    mul(x, qx.data());
    double f = 0.0;
    for (int i = 0; i < n; ++i) f += 0.5 * x[i] * qx[i] + lin[i] * x[i];
    return f;
  }
  void gradient(const double* x, double* g) const {
    mul(x, g);
    for (int i = 0; i < n; ++i) g[i] += lin[i];
  }
  // The objective and its gradient as the harness's closures.
  Objective objective() const {
    Objective o;
    o.n = n;
    o.value = [this](const double* x, double* f) {
      *f = value(x);
      return true;
    };
    o.gradient = [this](const double* x, double* g) { gradient(x, g); };
    return o;
  }
};

// Row r of A (work: the BandQp).
inline int band_row(void* work, int r, double* out) {
  const BandQp& q = *static_cast<const BandQp*>(work);
  std::copy(q.A[r].begin(), q.A[r].end(), out);
  return 0;
}

// The packed Hessian and the gradient (the harness's tag: the BandQp).
inline int band_hess(NlpProblem* p) {
  const BandQp& q = *static_cast<const BandQp*>(static_cast<Harness*>(p->user)->tag);
  ++p->nhcall;
  std::fill(p->hess, p->hess + p->nn, 0.0);
  for (int c = 0; c < q.n; ++c)
    for (int k = q.colptr[c]; k < q.colptr[c + 1]; ++k) {
      const int r = q.rows[k];
      p->hess[static_cast<size_t>(r) * (r + 1) / 2 + c] = q.vals[k];
    }
  q.gradient(p->x, p->grad);
  return 0;
}

}  // namespace nlp_test
